import { renderMarkdown, sanitizeHtml } from "../markdown";

test("Markdown renders to HTML", () => {
  expect(renderMarkdown("## 1.3.20\n\n- **Faster** grid")).toBe('<h2>1.3.20</h2>\n<ul>\n<li><strong>Faster</strong> grid</li>\n</ul>\n');
});

test.each([
  ["a script element", "<script>window.__CORVANE__.invoke('empty_trash')</script>ok"],
  ["an event handler", '<img src="x" onerror="window.__CORVANE__.invoke(\'empty_trash\')">ok'],
  ["a javascript: link", '<a href="javascript:alert(1)">ok</a>'],
  ["an iframe", '<iframe src="https://x.example"></iframe>ok'],
  ["a form", '<form action="https://x.example"><button>go</button></form>ok'],
])("raw HTML loses %s", (_n, html) => {
  const out = renderMarkdown(html);
  expect(out).toContain("ok");
  expect(out).not.toMatch(/<script|onerror|javascript:|<iframe|<form|empty_trash/i);
});

test("safe markup and web links stay", () => {
  expect(sanitizeHtml('<p><a href="https://example.com/a">link</a> <em>x</em></p>')).toBe('<p><a href="https://example.com/a">link</a> <em>x</em></p>');
});
