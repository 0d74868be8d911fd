import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";

import {
  PRODUCT_ICON_BY_MODEL,
  TESK_DEVICE_ICON,
  UNKNOWN_PRODUCT_ICON,
  PRODUCT_ICON_SIZE,
  productModel,
  productIconFor,
} from "../product-icons.js";

const FRONTEND = fileURLToPath(new URL("..", import.meta.url));
const PRODUCTS = "assets/products/";
const TESK = TESK_DEVICE_ICON.src;
const UNKNOWN = UNKNOWN_PRODUCT_ICON.src;

describe("product icon table", () => {
  test("has 44 models, each four digits and optional upper-case letters", () => {
    const models = Object.keys(PRODUCT_ICON_BY_MODEL);
    assert.equal(models.length, 44);
    for (const model of models) assert.match(model, /^[0-9]{4}[A-Z]*$/, model);
  });

  test("is frozen, as are the fallbacks", () => {
    assert.ok(Object.isFrozen(PRODUCT_ICON_BY_MODEL));
    assert.ok(Object.isFrozen(TESK_DEVICE_ICON));
    assert.ok(Object.isFrozen(UNKNOWN_PRODUCT_ICON));
    assert.equal(PRODUCT_ICON_SIZE, 38);
  });

  test("a lettered variant can have a picture of its own or share its base model's", () => {
    assert.notEqual(PRODUCT_ICON_BY_MODEL["4711S"], PRODUCT_ICON_BY_MODEL["4711"]);
    assert.equal(PRODUCT_ICON_BY_MODEL["6104D"], PRODUCT_ICON_BY_MODEL["6104"]);
  });
});

describe("productModel", () => {
  const cases = [
    ["4711", "4711"],
    ["4711s", "4711S"],
    ["tesk 4711", "4711"],
    ["Lobby 4712S unit 4801", "4712S"], // the first model word wins
    ["(4711)", "4711"],
    ["4711-027b3d", "4711"], // a hyphen ends the word
    ["TESK4711", ""], // not a whole word
    ["4711_b", ""],
    ["47110", ""],
    ["4711S2", ""], // letters must end the word
    ["471", ""],
    ["4711é", "4711É"], // accented letters belong to the word
    ["TESK Device", ""],
    ["", ""],
    [undefined, ""],
  ];
  for (const [text, model] of cases) {
    test(`${JSON.stringify(text)} -> ${JSON.stringify(model)}`, () => {
      assert.equal(productModel(text), model);
    });
  }
});

describe("productIconFor", () => {
  const mapped = (model) => PRODUCT_ICON_BY_MODEL[model];
  const cases = [
    // [display product, known TESK device, src, alt]
    ["4711", true, mapped("4711"), "4711 product"],
    ["4711S", true, mapped("4711S"), "4711S product"], // "4711s G2" as the table shows it
    ["tesk 4711", true, mapped("4711"), "tesk 4711 product"],
    ["4711 Lobby Unit", false, mapped("4711"), "4711 Lobby Unit product"], // a mapped model wins whatever the maker check says
    ["4102l", true, mapped("4102L"), "4102l product"],
    ["4711X", true, TESK, "TESK device"], // an unmapped letter variant does not borrow its base model's picture
    ["4799", true, TESK, "TESK device"],
    ["TESK Device", true, TESK, "TESK device"],
    ["Unknown", true, TESK, "TESK device"],
    ["TESK4711", true, TESK, "TESK device"],
    ["Unknown", false, UNKNOWN, "Unknown product"],
    ["Printer 9000", false, UNKNOWN, "Unknown product"],
    ["", false, UNKNOWN, "Unknown product"],
    [undefined, undefined, UNKNOWN, "Unknown product"],
  ];
  for (const [product, known, src, alt] of cases) {
    test(`${JSON.stringify(product)}, known ${known} -> ${src}`, () => {
      assert.deepEqual(productIconFor(product, known), { src, alt });
    });
  }

  test("hands out a fresh record, never a shared constant", () => {
    const icon = productIconFor("Unknown", false);
    assert.notEqual(icon, UNKNOWN_PRODUCT_ICON);
    icon.alt = "changed";
    assert.equal(productIconFor("Unknown", false).alt, "Unknown product");
  });
});

describe("product pictures", () => {
  const sources = [...new Set([...Object.values(PRODUCT_ICON_BY_MODEL), TESK, UNKNOWN])];

  test("every picture the table can return is a file under the page", () => {
    for (const src of sources) {
      assert.ok(src.startsWith(PRODUCTS) && src.endsWith(".svg"), src);
      assert.ok(existsSync(path.join(FRONTEND, src)), `${src} is missing`);
    }
  });

  test("every picture in the products folder is used", () => {
    const files = readdirSync(path.join(FRONTEND, PRODUCTS)).map((name) => PRODUCTS + name);
    assert.deepEqual(files.filter((file) => !sources.includes(file)), []);
  });

  // The page loads them from its own bundle: nothing may reach out or run. The top bar's
  // wordmark and the empty-table pictures are held to the same rules.
  test("pictures are self-contained SVG", () => {
    for (const src of [...sources, "assets/wordmark.svg", "assets/empty-radar.svg", "assets/empty-search.svg"]) {
      const text = readFileSync(path.join(FRONTEND, src), "utf8");
      assert.match(text, /^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg"[^>]* viewBox="[^"]+"/, src);
      assert.doesNotMatch(text, /<script|<image|<text|<foreignObject|@import|@font-face|\bon[a-z]+=|href=|url\((?!#)/i, src);
    }
  });
});
