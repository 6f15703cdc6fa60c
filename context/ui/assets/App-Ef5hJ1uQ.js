// The application view of the stand-in front-end: the product icon and two diagram
// chunks loaded on demand.
import { h, render } from './vendor-react-Dk2pR7sA.js';

export async function mount(root, standin) {
  let iconDone;
  const icon = new Promise((r) => (iconDone = r));
  const img = h('img', {
    alt: 'Dravik',
    width: '96',
    height: '96',
    onLoad: () => {
      standin.png = img.naturalWidth === 512 && img.naturalHeight === 512;
      iconDone();
    },
    onError: () => {
      standin.png = false;
      iconDone();
    },
  });
  img.src = '/assets/dravik-512-Hn4xV0-t.png';
  const diagram = h('p', { id: 'diagram' }, '…');
  render(h('main', { className: 'standin-app' }, img, h('h1', null, 'Dravik'), diagram), root);

  const [a, b] = await Promise.all([import('./classDiagram-Jt6sM2pE.js'), import('./classDiagram-v2-Kr9dN5bF.js')]);
  a.draw(diagram);
  standin.diagrams = a.kind === 'classDiagram' && b.kind === 'classDiagram';
  await icon;
}
