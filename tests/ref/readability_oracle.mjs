// Reference reading of saved pages by the published readability library and
// turndown, run by Node over the same pages as our article reader, with the
// same settings. Used by the oracle test (words and metadata compared) and by
// the bench (time per page compared).
//
//   node readability_oracle.mjs < pages.json            -> JSON results, one per page
//   node readability_oracle.mjs --bench ROUNDS < pages.json -> {"ms_per_page": N}
//
// pages.json: [{"file": "/abs/page.html", "url": "http://host/path"}, ...]
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', '..', 'frontend', 'package.json'));
const { JSDOM, VirtualConsole } = require('jsdom');
const { Readability } = require('@mozilla/readability');
const TurndownService = require('turndown');

const quiet = new VirtualConsole();

function read(html, url) {
  const dom = new JSDOM(html, { url, virtualConsole: quiet });
  const article = new Readability(dom.window.document, {
    maxElemsToParse: 12000,
    nbTopCandidates: 5,
    charThreshold: 500,
    keepClasses: false,
    disableJSONLD: false,
  }).parse();
  if (!article) return null;
  const turndown = new TurndownService({ headingStyle: 'atx', codeBlockStyle: 'fenced', bulletListMarker: '-' });
  turndown.remove(['script', 'style', 'noscript', 'iframe', 'form', 'button', 'svg']);
  return {
    title: article.title ?? null,
    byline: article.byline ?? null,
    siteName: article.siteName ?? null,
    publishedTime: article.publishedTime ?? null,
    markdown: turndown.turndown(article.content ?? ''),
  };
}

const pages = JSON.parse(readFileSync(0, 'utf8')).map((p) => ({ ...p, html: readFileSync(p.file, 'utf8') }));
const bench = process.argv.indexOf('--bench');
if (bench >= 0) {
  const rounds = Number(process.argv[bench + 1] ?? 5);
  for (const p of pages) read(p.html, p.url); // warm-up
  const start = process.hrtime.bigint();
  for (let r = 0; r < rounds; r++) for (const p of pages) read(p.html, p.url);
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  process.stdout.write(JSON.stringify({ ms_per_page: ms / (rounds * pages.length) }) + '\n');
} else {
  process.stdout.write(JSON.stringify(pages.map((p) => read(p.html, p.url))) + '\n');
}
