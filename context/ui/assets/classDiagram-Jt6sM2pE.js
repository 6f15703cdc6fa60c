// A diagram renderer chunk. Two diagram types share this code, so the bundle carries
// two files with the same bytes.
export const kind = 'classDiagram';

export function draw(el) {
  el.textContent = kind;
}
