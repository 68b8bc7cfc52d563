// The built page's styles: every class the views use has a rule, and the
// views lay out and highlight what a user must see, in both themes.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { DIST, launch, until } from "./harness.mjs";
import { styledClassNames, usedClassNames } from "./class-names.mjs";
import { workspace } from "./views-fixture.mjs";

describe("class names", () => {
  test("the reader finds names in literals and in the strings of expressions", () => {
    const js = [
      'x = `<p class="dot ${ok ? "ok" : "bad"}">`;',
      "y = `<tr${row.conflict ? ' class=\"conflict\"' : \"\"}>`;",
      'z = `<b class="btn ${action === "down" ? "btn-danger" : "btn-primary"} btn-main">`;',
    ].join("\n");
    assert.deepEqual([...usedClassNames(js)].sort(), ["bad", "btn", "btn-danger", "btn-main", "btn-primary", "conflict", "dot", "ok"]);
    const css = ".a, .b:hover > .c { x: 1.5px } @media (max-width: 600px) { .d { y: 0 } } /* .e */";
    assert.deepEqual([...styledClassNames(css)].sort(), ["a", "b", "c", "d"]);
  });

  test("every class the built page's views use has a style rule", async () => {
    const js = await readFile(join(DIST, "assets/index.js"), "utf8");
    const css = await readFile(join(DIST, "assets/index.css"), "utf8");
    const used = usedClassNames(js);
    for (const name of ["resource-card", "resource-grid", "route-table", "conflict", "activity-row", "failed", "choice-list", "field-error"]) {
      assert.ok(used.has(name), `the reader finds ${name} in the bundle`);
    }
    const styled = styledClassNames(css);
    assert.deepEqual([...used].filter((name) => !styled.has(name)).sort(), [], "class names without a style rule");
  });
});

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const transparent = (color) => color === "rgba(0, 0, 0, 0)" || color === "transparent";

for (const theme of ["light", "dark"]) {
  describe(`highlights, ${theme}`, () => {
    test("route conflict rows stand out from the other rows", async () => {
      const { page } = await browser.open(workspace(theme), { height: 720 });
      await until(page, () => document.querySelector(".resource-card") !== null, null, "the resources page");
      await page.locator("#section-tab-routes").click();
      await until(page, () => document.querySelector(".route-table tr.conflict") !== null, null, "the route rows");
      const [conflict, plain] = await page.evaluate(() =>
        ["tr.route-row.conflict > td", "tr.route-row:not(.conflict) > td"].map((s) => getComputedStyle(document.querySelector(s)).backgroundColor),
      );
      assert.ok(!transparent(conflict), `conflict row background ${conflict}`);
      assert.notEqual(conflict, plain);
      // The explanation under a conflict belongs to the highlighted row.
      const detail = await page.evaluate(() => getComputedStyle(document.querySelector("tr.route-detail.conflict > td")).backgroundColor);
      assert.equal(detail, conflict);
      await page.context().close();
    });

    test("failed activity rows stand out; rows have no bullets and the time stands apart from the text", async () => {
      const { page } = await browser.open(workspace(theme));
      await until(page, () => document.querySelector(".titlebar") !== null, null, "the page");
      await page.locator(".nav-item", { hasText: "运行记录" }).click();
      await until(page, () => document.querySelector(".activity-row.failed") !== null, null, "the activity rows");
      const look = await page.evaluate(() => {
        const failed = document.querySelector(".activity-row.failed");
        const plain = document.querySelector(".activity-row:not(.failed)");
        const time = plain.querySelector("time").getBoundingClientRect();
        const text = plain.querySelector(".activity-text").getBoundingClientRect();
        return {
          failed: getComputedStyle(failed).backgroundColor,
          plain: getComputedStyle(plain).backgroundColor,
          bullet: getComputedStyle(plain.closest("li")).listStyleType,
          gap: text.left - time.right,
        };
      });
      assert.ok(!transparent(look.failed), `failed row background ${look.failed}`);
      assert.notEqual(look.failed, look.plain);
      assert.equal(look.bullet, "none");
      assert.ok(look.gap >= 8, `time and text ${look.gap}px apart`);
      await page.context().close();
    });
  });
}

describe("resource grid", () => {
  // Window size, cards per page, columns.
  const table = [
    [820, 720, 6, 3],
    [820, 650, 4, 2],
    [820, 600, 4, 2],
    [820, 590, 2, 2],
    [680, 520, 2, 2],
  ];
  for (const [width, height, cards, columns] of table) {
    test(`${width} x ${height}: ${cards} cards in ${columns} columns, all in view`, async () => {
      const { page } = await browser.open(workspace("light"), { width, height });
      await until(
        page,
        () => document.querySelector(".resource-card") !== null && !document.getElementById("app").innerText.includes("正在获取资源目录…"),
        null,
        "the resource cards",
      );
      const look = await page.evaluate(() => {
        const main = document.querySelector(".main");
        const bottom = main.getBoundingClientRect().bottom;
        const rects = [...document.querySelectorAll(".resource-card")].map((c) => c.getBoundingClientRect());
        const footer = document.querySelector(".resources .list-footer");
        const notes = [...footer.querySelectorAll(":scope > span")].map((s) => s.getBoundingClientRect());
        return {
          count: rects.length,
          columns: new Set(rects.map((r) => Math.round(r.left))).size,
          heights: new Set(rects.map((r) => Math.round(r.height))).size,
          inView: rects.every((r) => r.bottom <= bottom) && footer.getBoundingClientRect().bottom <= bottom,
          scrolled: main.scrollHeight > main.clientHeight,
          notesGap: notes[1].left - notes[0].right,
        };
      });
      assert.equal(look.count, cards);
      assert.equal(look.columns, columns);
      assert.equal(look.heights, 1, "cards of one height");
      assert.ok(look.inView && !look.scrolled, "the page of cards and its footer fit the window");
      assert.ok(look.notesGap >= 12, `footer notes ${look.notesGap}px apart`);
      await page.context().close();
    });
  }
});
