// Class names read from the built page: those the script's markup uses and
// those the style sheet has a rule for.
//
// The views write markup as template strings, so a class attribute is the
// text between class=" and its closing quote, where ${...} parts are
// expressions whose string literals may add further names
// (class="dot ${ok ? "ok" : "bad"}" uses dot, ok and bad).

const NAME = /^-?[A-Za-z_][\w-]*$/;

function addNames(set, text) {
  for (const token of text.split(/\s+/)) if (NAME.test(token)) set.add(token);
}

// Reads a quoted string literal starting at js[at]; returns [end, text].
function stringLiteral(js, at) {
  const quote = js[at];
  let i = at + 1;
  let text = "";
  while (i < js.length && js[i] !== quote) {
    if (js[i] === "\\") {
      text += js[i + 1];
      i += 2;
      continue;
    }
    text += js[i];
    i += 1;
  }
  return [i + 1, text];
}

// Reads a template literal starting at js[at] (the backquote); its text
// parts and the string literals of its expressions go into `strings`.
function templateLiteral(js, at, strings) {
  let i = at + 1;
  let text = "";
  while (i < js.length && js[i] !== "`") {
    if (js[i] === "\\") {
      text += js[i + 1];
      i += 2;
    } else if (js.startsWith("${", i)) {
      strings.push(text);
      text = "";
      i = expression(js, i + 2, strings);
    } else {
      text += js[i];
      i += 1;
    }
  }
  strings.push(text);
  return i + 1;
}

// Skips an expression up to its closing brace (js[at] is just after "${");
// returns the index after the brace.
function expression(js, at, strings) {
  let depth = 0;
  let i = at;
  while (i < js.length) {
    const c = js[i];
    if (c === '"' || c === "'") {
      const [end, text] = stringLiteral(js, i);
      // A literal compared with (state === "down") names no class.
      const compared = /[=!]==?\s*$/.test(js.slice(Math.max(0, i - 5), i)) || /^\s*[=!]==?/.test(js.slice(end, end + 5));
      if (!compared) strings.push(text);
      i = end;
    } else if (c === "`") {
      i = templateLiteral(js, i, strings);
    } else if (c === "{") {
      depth += 1;
      i += 1;
    } else if (c === "}") {
      if (depth === 0) return i + 1;
      depth -= 1;
      i += 1;
    } else {
      i += 1;
    }
  }
  return i;
}

// Every class name the bundled script writes into class attributes.
export function usedClassNames(js) {
  const used = new Set();
  const start = /class="/g;
  for (let m = start.exec(js); m; m = start.exec(js)) {
    let i = m.index + m[0].length;
    let literal = "";
    const strings = [];
    while (i < js.length && js[i] !== '"' && js[i] !== "\n") {
      if (js.startsWith("${", i)) {
        literal += " ";
        i = expression(js, i + 2, strings);
      } else {
        literal += js[i];
        i += 1;
      }
    }
    addNames(used, literal);
    for (const s of strings) addNames(used, s);
  }
  return used;
}

// Every class name that appears in a selector of the style sheet.
export function styledClassNames(css) {
  const styled = new Set();
  const plain = css.replace(/\/\*[\s\S]*?\*\//g, "");
  for (const [, prelude] of plain.matchAll(/([^{}]+)\{/g)) {
    if (prelude.trim().startsWith("@")) continue;
    for (const [, name] of prelude.matchAll(/\.(-?[A-Za-z_][\w-]*)/g)) styled.add(name);
  }
  return styled;
}
