// A long Markdown reply of the kind a model streams: headings, lists, tables,
// quotes and fenced code in several languages.

export function makeReply(target) {
  const blocks = [];
  let n = 0;
  const samples = [
    (i) => `## Section ${i}: streaming notes\n\nThe gateway sends **each delta** with the _whole reply_ so far, so the view sees text like \`chunk-${i}\` grow. See [the docs](https://example.com/docs/${i}) for more.`,
    (i) => `- item ${i}.a with \`inline code\`\n- item ${i}.b ~~struck~~ text\n- [x] task ${i} done\n- [ ] task ${i} open`,
    (i) =>
      '```json\n' +
      JSON.stringify({ id: i, name: `entry-${i}`, tags: ['a', 'b', 'c'], nested: { ok: true, count: i * 3, ratio: 0.25 } }, null, 2) +
      '\n```',
    (i) =>
      '```typescript\n' +
      `export async function load${i}(url: string): Promise<number[]> {\n  const res = await fetch(url);\n  if (!res.ok) throw new Error(\`status \${res.status}\`);\n  const data = (await res.json()) as { values: number[] };\n  return data.values.filter((v) => v > ${i}).map((v) => v * 2);\n}\n` +
      '```',
    (i) => `| key | value | note |\n|-----|-------|------|\n| a${i} | ${i} | first |\n| b${i} | ${i * 2} | second |`,
    (i) =>
      '```python\n' +
      `def summarize_${i}(rows):\n    total = 0\n    for row in rows:\n        if row.get("active"):\n            total += row["amount"] * ${i}\n    return {"total": total, "count": len(rows)}\n` +
      '```',
    (i) => `> Quoted remark ${i}: rendering must keep up with the stream without dropping frames, even when code blocks are long.`,
    (i) => '```bash\n' + `for f in logs/*.log; do\n  grep -c "ERROR ${i}" "$f" || true\ndone | sort -n | tail -5\n` + '```',
  ];
  let text = '';
  while (text.length < target) {
    blocks.push(samples[n % samples.length](n));
    n += 1;
    text = blocks.join('\n\n');
  }
  return text.slice(0, target);
}

// One paragraph of about `target` characters: lines with inline marks and no
// blank line between them, so that it is one block however long it grows.
export function makeParagraphReply(target) {
  const end = 'That is all.';
  const lines = [];
  let length = 0;
  for (let i = 0; length < target - end.length; i++) {
    const line =
      `Step ${i} sends **each delta** with the _whole reply_ so far, as \`chunk-${i}\` shows; ` +
      `see [the notes](https://example.com/notes/${i}) for more.`;
    lines.push(line);
    length += line.length + 1;
  }
  lines.push(end);
  return lines.join('\n');
}

// A short lead line, one fenced code block of `lines` lines and a closing
// line, without blank lines.
export function makeCodeReply(lines) {
  const code = [];
  for (let i = 0; i < lines; i++) code.push(`    total_${i} = compute(rows[${i}], factor=${i % 17})  # row ${i}`);
  return ['Here is the generated module:', '```python', ...code, '```', 'That is the whole module.'].join('\n');
}

// A table of `rows` rows of four columns (about 42 characters a row).
export function makeTableReply(rows) {
  const lines = ['| # | country | capital | note |', '|---|---|---|---|'];
  for (let i = 1; i <= rows; i++) lines.push(`| ${i} | Country ${i} | City ${i} | **n${i % 10}** |`);
  return lines.join('\n');
}

// A numbered list of `items` items (about 30 characters an item).
export function makeListReply(items) {
  const lines = [];
  for (let i = 1; i <= items; i++) lines.push(`${i}. item ${i} with *some* words`);
  return lines.join('\n');
}

// A numbered list of `items` steps with bold (about 80 characters a step),
// as a model writes a long step-by-step answer.
export function makeStepsReply(items) {
  const lines = [];
  for (let i = 1; i <= items; i++) lines.push(`${i}. **Step ${i}**: open the panel, set value ${i} and press *Apply* to go on to the next step.`);
  return lines.join('\n');
}

// One paragraph of about `target` characters whose sentences start in lower
// case, as casual or machine-made text has them: no sentence's end is seen.
export function makeLowerCaseReply(target) {
  const words = [];
  let length = 0;
  for (let i = 0; length < target; i++) {
    const sentence = `delta ${i}. alpha beta gamma delta epsilon zeta eta theta`;
    words.push(sentence);
    length += sentence.length + 1;
  }
  return words.join(' ').slice(0, target);
}

// One paragraph on one line of about `target` characters: sentences of
// different lengths with inline marks, ending "That is all."
export function makeSentencesReply(target) {
  const end = 'That is all.';
  const sentences = [];
  let length = 0;
  for (let i = 0; length < target - end.length; i++) {
    const sentence = `Sentence ${i} says ${'quite '.repeat(i % 7)}plainly that **each delta** carries the _whole reply_ with its marks.`;
    sentences.push(sentence);
    length += sentence.length + 1;
  }
  sentences.push(end);
  return sentences.join(' ');
}

// A comparison table of `rows` rows of about 90 characters each.
export function makeWideTableReply(rows) {
  const lines = ['| # | option | cost | notes |', '|---|---|---|---|'];
  for (let i = 1; i <= rows; i++) lines.push(`| ${i} | Option ${i} | ${i * 7} EUR | **plan ${i % 10}**, kept for a month, then renewed by hand |`);
  return lines.join('\n');
}
