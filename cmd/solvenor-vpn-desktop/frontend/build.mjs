// Builds the page into one folder: index.html, mark.svg, assets/index.js
// and assets/index.css.
//   node build.mjs [--outdir DIR]     (default: dist)
import { build } from "esbuild";
import { copyFile, mkdir, rm } from "node:fs/promises";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const at = process.argv.indexOf("--outdir");
const outdir = resolve(at > 0 ? process.argv[at + 1] : join(here, "dist"));

await rm(outdir, { recursive: true, force: true });
await mkdir(join(outdir, "assets"), { recursive: true });
await build({
  entryPoints: [join(here, "src/index.js"), join(here, "src/index.css")],
  outdir: join(outdir, "assets"),
  entryNames: "[name]",
  bundle: true,
  format: "esm",
  target: ["es2022"],
  charset: "utf8",
  legalComments: "none",
  logLevel: "warning",
});
await copyFile(join(here, "index.html"), join(outdir, "index.html"));
await copyFile(join(here, "mark.svg"), join(outdir, "mark.svg"));
