// Joins two connections both ways: what one sends, the other receives; an end or a reset on
// either side ends both.
export function splice(a, b) {
  const both = () => {
    a.destroy();
    b.destroy();
  };
  a.on('error', both).on('close', both);
  b.on('error', both).on('close', both);
  a.pipe(b);
  b.pipe(a);
}
