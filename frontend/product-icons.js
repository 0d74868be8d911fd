// Product pictures for the device table.
//   PRODUCT_ICON_BY_MODEL      frozen map: model number ("4711", "4711S") -> picture path
//   TESK_DEVICE_ICON           { src, alt } for a known TESK device whose model has no picture
//   UNKNOWN_PRODUCT_ICON       { src, alt } for every other device
//   PRODUCT_ICON_SIZE          drawn size of a product picture, in px
//   productModel(text)         first whole word of four digits and letters, upper-cased, or ""
//   productIconFor(displayProduct, knownTeskDevice) -> { src, alt }
// Pure data and functions, no DOM: the table renderer and the tests share it.

const DIR = "assets/products/";

const WALL_PANEL = `${DIR}wall-panel.svg`;
const WALL_PANEL_SLIM = `${DIR}wall-panel-slim.svg`;
const DESK_CONSOLE = `${DIR}desk-console.svg`;
const CEILING_SPEAKER = `${DIR}ceiling-speaker.svg`;
const HORN_SPEAKER = `${DIR}horn-speaker.svg`;
const GATEWAY = `${DIR}gateway.svg`;
const GATEWAY_CELLULAR = `${DIR}gateway-cellular.svg`;
const CONTROLLER = `${DIR}controller.svg`;
const DISPLAY = `${DIR}display.svg`;
const RACK_AMPLIFIER = `${DIR}rack-amplifier.svg`;
const SENSOR = `${DIR}sensor.svg`;

// One picture per form factor: models of a series look alike at 38 px, so they share
// it. A lettered variant only gets a picture of its own when it looks different
// (the slim "S" panels, the cellular "L" gateways); the others reuse the base model's.
export const PRODUCT_ICON_BY_MODEL = Object.freeze({
  // Sensors
  "3101": SENSOR,
  "3102": SENSOR,
  "3103": SENSOR,
  "3104": SENSOR,
  "3110": SENSOR,
  // Ceiling speakers
  "3201": CEILING_SPEAKER,
  "3202": CEILING_SPEAKER,
  "3203": CEILING_SPEAKER,
  "3205": CEILING_SPEAKER,
  "3208": CEILING_SPEAKER,
  // Horn speakers
  "3301": HORN_SPEAKER,
  "3302": HORN_SPEAKER,
  "3310": HORN_SPEAKER,
  // Gateways
  "4101": GATEWAY,
  "4102": GATEWAY,
  "4102L": GATEWAY_CELLULAR,
  "4104": GATEWAY,
  "4104L": GATEWAY_CELLULAR,
  // Controllers
  "4201": CONTROLLER,
  "4202": CONTROLLER,
  "4204": CONTROLLER,
  "4208": CONTROLLER,
  "4216": CONTROLLER,
  // Wall panels and lobby units
  "4710": WALL_PANEL,
  "4711": WALL_PANEL,
  "4711S": WALL_PANEL_SLIM,
  "4712": WALL_PANEL,
  "4712S": WALL_PANEL_SLIM,
  "4713": WALL_PANEL,
  "4714": WALL_PANEL,
  "4715": WALL_PANEL,
  // Desk consoles
  "4801": DESK_CONSOLE,
  "4802": DESK_CONSOLE,
  "4804": DESK_CONSOLE,
  "4804M": DESK_CONSOLE,
  // Displays
  "5101": DISPLAY,
  "5102": DISPLAY,
  "5103": DISPLAY,
  "5110": DISPLAY,
  // Rack amplifiers
  "6101": RACK_AMPLIFIER,
  "6102": RACK_AMPLIFIER,
  "6104": RACK_AMPLIFIER,
  "6104D": RACK_AMPLIFIER,
  "6108": RACK_AMPLIFIER,
});

export const TESK_DEVICE_ICON = Object.freeze({ src: `${DIR}fallback-tesk.svg`, alt: "TESK device" });
export const UNKNOWN_PRODUCT_ICON = Object.freeze({ src: `${DIR}fallback-generic.svg`, alt: "Unknown product" });

export const PRODUCT_ICON_SIZE = 38;

// A word is a run of letters, digits and "_"; Unicode letters count, so "4711é" is one
// word (and no model) rather than "4711" followed by a separator. The leading boundary
// is a group, not a look-behind, which older web views cannot parse.
const MODEL_WORD = /(^|[^\p{L}\p{N}_])([0-9]{4}\p{L}*)(?![\p{L}\p{N}_])/u;

export function productModel(text) {
  const match = MODEL_WORD.exec(typeof text === "string" ? text : "");
  return match ? match[2].toUpperCase() : "";
}

// `displayProduct` is the product as the table shows it (generation suffix already
// removed), so "4711s G2" arrives as "4711S" and finds the slim panel.
export function productIconFor(displayProduct, knownTeskDevice) {
  const product = typeof displayProduct === "string" ? displayProduct : "";
  const model = productModel(product);
  if (model !== "" && Object.hasOwn(PRODUCT_ICON_BY_MODEL, model)) {
    return { src: PRODUCT_ICON_BY_MODEL[model], alt: `${product} product` };
  }
  return { ...(knownTeskDevice ? TESK_DEVICE_ICON : UNKNOWN_PRODUCT_ICON) };
}
