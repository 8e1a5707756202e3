// Markdown and HTML from outside (saved articles, release notes) become page markup
// only through the sanitiser: the page can call every command of the back end, so
// no script, handler attribute or script address may ever reach it.
import DOMPurify from "dompurify";
import { marked } from "marked";

export function sanitizeHtml(html: string): string {
  return DOMPurify.sanitize(html, {
    USE_PROFILES: { html: true },
    FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select", "iframe", "object", "embed"],
    FORBID_ATTR: ["style"],
  });
}

export function renderMarkdown(md: string): string {
  const html = marked.parse(md ?? "", { async: false, gfm: true }) as string;
  return sanitizeHtml(html);
}
