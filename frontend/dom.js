// Small element helpers the page's views share. The set* helpers write only when the
// value changes, so a redraw that changes nothing touches nothing.

export function el(doc, tag, className, textContent) {
  const node = doc.createElement(tag);
  if (className) node.className = className;
  if (textContent !== undefined) node.textContent = textContent;
  return node;
}

export function setText(node, value) {
  if (node && node.textContent !== value) node.textContent = value;
}

export function setHidden(node, hidden) {
  if (node && node.hidden !== hidden) node.hidden = hidden;
}

export function setDisabled(node, disabled) {
  if (node && node.disabled !== disabled) node.disabled = disabled;
}

export function setAttr(node, name, value) {
  if (node && node.getAttribute(name) !== value) node.setAttribute(name, value);
}
