// Drawing: the treemap of file types, the block map and hex dumps.

const palette = ['#8fb8de', '#f2b880', '#9bd49b', '#e99da7', '#c5a3e0', '#f2dc7d', '#86d0c8', '#d7b899',
  '#b0c4de', '#f5a97f', '#a8d8a0', '#dda0c8', '#9fc5e8', '#e6c07b', '#a3d3e0', '#c9b3a0'];
const fixed = { unused: '#ffffff', directory: '#37474f', free: '#b8e0b8', 'past end': '#d0d0d0' };

// A file type's (or a block class's) colour, the same in every view.
export function colorFor(name, index) {
  if (fixed[name]) return fixed[name];
  return palette[index % palette.length];
}

// Squarified treemap: rectangles of area proportional to value in w x h.
export function layoutTreemap(items, w, h) {
  const total = items.reduce((s, it) => s + it.value, 0) || 1;
  const scale = (w * h) / total;
  const rest = items.filter((it) => it.value > 0).sort((a, b) => b.value - a.value)
    .map((it) => ({ ...it, area: it.value * scale }));
  const out = [];
  let x = 0, y = 0, cw = w, ch = h;
  const worst = (row, side) => {
    const s = row.reduce((a, r) => a + r.area, 0);
    let m = 0;
    for (const r of row) m = Math.max(m, (side * side * r.area) / (s * s), (s * s) / (side * side * r.area));
    return m;
  };
  while (rest.length) {
    const side = Math.min(cw, ch);
    const row = [rest.shift()];
    while (rest.length && worst([...row, rest[0]], side) <= worst(row, side)) row.push(rest.shift());
    const s = row.reduce((a, r) => a + r.area, 0);
    const thick = s / side;
    let pos = 0;
    for (const r of row) {
      const len = r.area / thick;
      if (cw >= ch) out.push({ ...r, x, y: y + pos, w: thick, h: len });
      else out.push({ ...r, x: x + pos, y, w: len, h: thick });
      pos += len;
    }
    if (cw >= ch) { x += thick; cw -= thick; } else { y += thick; ch -= thick; }
  }
  return out;
}

// Cells of the block map: the side of a cell and how many fit in a row.
export function blockGrid(canvas, slots) {
  const area = canvas.width * canvas.height;
  let side = Math.floor(Math.sqrt(area / Math.max(1, slots)));
  side = Math.max(3, Math.min(24, side));
  const cols = Math.floor(canvas.width / side);
  const rows = Math.floor(canvas.height / side);
  return { side, cols, rows, cells: cols * rows };
}

// map.colors holds a colour per class of map.classes.
export function drawBlockMap(canvas, map, grid, highlight) {
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#eceff1';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  const colors = map.colors;
  const gap = grid.side > 4 ? 1 : 0;
  map.cells.forEach((c, i) => {
    ctx.fillStyle = colors[c];
    ctx.fillRect((i % grid.cols) * grid.side, Math.floor(i / grid.cols) * grid.side, grid.side - gap, grid.side - gap);
  });
  if (highlight && highlight.length) {
    ctx.strokeStyle = '#d00000';
    ctx.lineWidth = 2;
    const seen = new Set();
    for (const slot of highlight) {
      const i = Math.floor(slot / map.per_cell);
      if (seen.has(i)) continue;
      seen.add(i);
      ctx.strokeRect((i % grid.cols) * grid.side + 1, Math.floor(i / grid.cols) * grid.side + 1,
        Math.max(2, grid.side - 2), Math.max(2, grid.side - 2));
    }
  }
}

const hex2 = (b) => b.toString(16).padStart(2, '0');

// Lines of 16 bytes: offset, bytes in hex, the printable ones as ASCII. Bytes
// whose index is in marked are wrapped in <mark> (the result is HTML).
export function hexDump(bytes, base, marked) {
  const esc = (c) => (c === '<' ? '&lt;' : c === '>' ? '&gt;' : c === '&' ? '&amp;' : c);
  const lines = [];
  for (let i = 0; i < bytes.length; i += 16) {
    let hex = '', ascii = '';
    for (let j = 0; j < 16; j++) {
      if (i + j >= bytes.length) { hex += j === 7 ? '    ' : '   '; ascii += ' '; continue; }
      const b = bytes[i + j];
      const m = marked && marked.has(i + j);
      const h = hex2(b), a = b >= 0x20 && b < 0x7f ? esc(String.fromCharCode(b)) : '.';
      hex += (m ? `<mark>${h}</mark>` : h) + (j === 7 ? '  ' : ' ');
      ascii += m ? `<mark>${a}</mark>` : a;
    }
    lines.push(`${(base + i).toString(16).padStart(8, '0')}  ${hex} |${ascii}|`);
  }
  return lines.join('\n');
}
