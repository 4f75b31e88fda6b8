// Mouse pointers, one per display scale: 16 x 16 designs in blocks of 2s x 2s pixels.
const POINTERS = {
  x1: 'data:image/png;base64,@@BASE64 pointer_x1.png@@',
  x2: 'data:image/png;base64,@@BASE64 pointer_x2.png@@',
  x3: 'data:image/png;base64,@@BASE64 pointer_x3.png@@',
};
const BUSY = {
  x1: 'data:image/png;base64,@@BASE64 busy_x1.png@@',
  x2: 'data:image/png;base64,@@BASE64 busy_x2.png@@',
  x3: 'data:image/png;base64,@@BASE64 busy_x3.png@@',
};
