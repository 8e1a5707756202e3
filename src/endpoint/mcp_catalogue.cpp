// The tool catalogue: everything an agent learns about a tool before calling it.
// Every name, text, bound and default here is part of the contract with agents;
// the bodies (mcp_read_tools.cpp, mcp_write_tools.cpp) read their arguments under
// these property names.
#include "endpoint/mcp.hpp"

namespace mcp {

namespace {

// Built during static initialisation and copied into each schema that `kinds` makes, so a kind
// added here reaches all of them at once. An initialiser in another source file must not call
// `tools`, since this value may not exist yet at that point.
const Json kKinds = Json::array({"image", "video", "bookmark", "article", "font"});

Json integer() { return Json{{"type", "integer"}}; }
Json string() { return Json{{"type", "string"}}; }
// `items` is the schema each element must match, not a list of elements; it is taken by value so
// that a temporary schema is moved in rather than copied.
Json array_of(Json items) { return Json{{"type", "array"}, {"items", std::move(items)}}; }
// The enum sits on the elements, so ["image", "font"] fits while one unlisted word makes the whole
// array invalid. An empty array fits too, as no minItems is set.
Json kinds() { return array_of(Json{{"type", "string"}, {"enum", kKinds}}); }
// The inner braces become the JSON array ["string", "integer"], meaning either type: nlohmann
// builds an object from braces only when each element is itself a pair that starts with a string,
// and these are plain strings.
Json collection() { return Json{{"type", {"string", "integer"}}}; }
// Works on its own copy, so the schema passed in stays as it was; a description already there is
// replaced. The schema must be a JSON object, because indexing an array or a string by key throws.
Json described(Json schema, std::string_view description) {
  schema["description"] = description;
  return schema;
}
// Nothing checks that `def` lies between the two bounds, so the caller must see to it. The numbers
// are only announced here: `call` itself enforces just the size of `ids`, so a bound changed here
// has to be changed in the tool's body as well.
Json bounded(int minimum, int maximum, int def) {
  return Json{{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}, {"default", def}};
}
// `ids` of the write tools: as many as `call` accepts.
Json ids() { return Json{{"type", "array"}, {"items", integer()}, {"minItems", 1}, {"maxItems", 500}}; }
// For objects nested inside a tool's arguments. The schema is closed: a palette entry with "hex"
// and a misspelt "rol" does not validate, though "role" is optional. A name in `required` must
// also be a key of `properties`, or no object could satisfy both rules.
Json object_of(Json properties, std::vector<std::string> required) {
  return Json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
}

// Appends to `list` in the order agents will see. Each name must have an entry in the read table,
// since `call` looks there for any name that `is_write` does not know, and answers "unknown tool"
// when it finds none.
void add_read_tools(Json& list) {
  // An explicit empty object, because `Json{}` would be null and not a set of properties.
  list.push_back(tool("library_overview", "Counts, collections tree and the tags with their frequency. The place to start.",
                      Json::object()));
  list.push_back(tool("list_collections",
                      "All collections (folders) with id, name, parent, depth, item count, and has_taste when the "
                      "user saved a written taste for it (read it with get_taste).",
                      Json::object()));
  list.push_back(tool("get_taste",
                      "The written taste of a collection: a brief that describes its look (mood, colours with hex, "
                      "type, layout, details, what to avoid) and its palette, then a contact sheet of the "
                      "collection's pictures. Read it before designing UI, slides or images for the user.",
                      Json{{"collection", described(collection(), "Collection name or id.")}}, {"collection"}));
  list.push_back(tool("list_tags", "All tags with id and item count, most used first.", Json::object()));

  // Starts from the shared scope filters and adds paging to this copy, so `contact_sheet` below
  // gets its own set without limit 200 or a cursor.
  Json items = scope_props();
  items["limit"] = Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 200}, {"default", 50}};
  items["cursor"] = described(integer(), "Offset returned as next_cursor by the previous call.");
  list.push_back(tool("list_items",
                      "Items in a scope, newest first, with id, kind, title, tags, collections, dominant colours, "
                      "dimensions and source. Paginate with cursor.",
                      std::move(items)));

  list.push_back(tool("get_item",
                      "Everything known about one item: metadata, tags, collections, palette, EXIF, page metadata, "
                      "full article text.",
                      Json{{"id", integer()}}, {"id"}));
  // The sizes and the default stand both in the text and in the schema; change them together.
  list.push_back(tool("get_image",
                      "The picture of an item (or the thumbnail of a video, font or link) as image content. size = "
                      "longest side in pixels: 400, 800 (default), 1200 or 1600.",
                      Json{{"id", integer()},
                           {"size", {{"type", "integer"}, {"enum", {400, 800, 1200, 1600}}, {"default", 800}}}},
                      {"id"}));

  Json sheet = scope_props();
  // The maximum of 30 is repeated in the tool's text. With the defaults, 20 items in 5 columns
  // fill 4 rows.
  sheet["limit"] = bounded(1, 30, 20);
  sheet["columns"] = bounded(2, 8, 5);
  sheet["cell"] = Json{{"type", "integer"}, {"enum", {200, 300, 400}}, {"default", 300}, {"description", "Cell size in pixels."}};
  list.push_back(tool("contact_sheet",
                      "One image showing up to 30 items of a scope as a grid, with their ids. The fastest way to get "
                      "a feel for a collection before asking for single images.",
                      std::move(sheet)));

  list.push_back(tool("search",
                      "Find items by meaning (a sentence describing what the picture shows) using the local visual "
                      "model, combined with the text search. Returns items like list_items.",
                      Json{{"query", string()}, {"limit", bounded(1, 80, 24)}}, {"query"}));
  list.push_back(tool("similar_items", "Items that look like a given item.",
                      Json{{"id", integer()}, {"limit", bounded(1, 50, 12)}}, {"id"}));
  // No argument is required, because either `seeds` or `query` can start the search and a plain
  // required list cannot say "one of the two". An agent that wants the query must leave `seeds`
  // out: an empty array breaks minItems 1.
  list.push_back(tool(
      "constellation",
      "Reveal what ties a few chosen items together across the whole library, whatever their collections: the items "
      "that belong with them, the style words they share, a palette (background, accents, light) and a surprise from "
      "collections the seeds never touch. Start from 1 to 5 seed ids, or from a query whose best visual matches "
      "become the seeds. mode=close finds what belongs with the seeds; mode=elsewhere (experimental, weaker results) "
      "keeps one thread (keep=colors, light or style) and moves away from the look, to break habits. Returns a "
      "contact sheet with ids, then JSON. Runs on this Mac, no AI key.",
      Json{{"seeds", {{"type", "array"}, {"items", integer()}, {"minItems", 1}, {"maxItems", 5}, {"description", "Seed item ids."}}},
           {"query", described(string(), "Used when no seeds are given: a sentence whose 3 best visual matches "
                                         "become the seeds, e.g. \"settings page\".")},
           {"mode", {{"type", "string"}, {"enum", {"close", "elsewhere"}}, {"default", "close"}}},
           {"keep",
            {{"type", "string"},
             {"enum", {"colors", "light", "style"}},
             {"default", "colors"},
             {"description", "With mode=elsewhere: the thread to keep while the look changes."}}},
           {"exclude", described(array_of(integer()), "Ids to leave out (\"not this\").")},
           {"kinds", kinds()},
           {"limit", bounded(6, 30, 16)}}));
}

// Each name here must also stand in `kWriteNames` and in the write table. A name missing from
// `kWriteNames` counts as a read tool, so `call` searches the wrong table for it.
void add_write_tools(Json& list) {
  // Only `ids` is required, so the schema admits a call with `add`, `remove`, both or neither.
  list.push_back(tool("set_tags",
                      "Add and/or remove tags on items. Tags are created when needed. Undoable in the app.",
                      Json{{"ids", ids()}, {"add", array_of(string())}, {"remove", array_of(string())}}, {"ids"}));
  list.push_back(tool("rename_tag", "Rename a tag everywhere.", Json{{"from", string()}, {"to", string()}},
                      {"from", "to"}));
  list.push_back(tool("merge_tags",
                      "Move every item from several tags onto one tag, then delete the old tags. The way to clean a "
                      "taxonomy.",
                      Json{{"from", {{"type", "array"}, {"items", string()}, {"minItems", 1}}}, {"into", string()}},
                      {"from", "into"}));
  list.push_back(tool("add_to_collection", "Put items into a collection (by name or id).",
                      Json{{"ids", ids()}, {"collection", collection()}}, {"ids", "collection"}));
  list.push_back(tool("remove_from_collection", "Take items out of a collection. The items stay in the library.",
                      Json{{"ids", ids()}, {"collection", collection()}}, {"ids", "collection"}));
  list.push_back(tool("create_collection", "Create a collection, optionally inside another one. Returns its id.",
                      Json{{"name", string()}, {"parent", collection()}}, {"name"}));
  // Takes one `id` rather than `ids`, so the limit of 500 in `call` plays no part. Title and
  // description are each optional.
  list.push_back(tool("set_title_description", "Set the title and/or the description (personal note) of an item.",
                      Json{{"id", integer()}, {"title", string()}, {"description", string()}}, {"id"}));
  // Zero is a valid rating that means none, so it must not be treated as a missing argument;
  // `rating` is required and has no default.
  list.push_back(tool("set_rating", "Rate items from 0 (none) to 5.",
                      Json{{"ids", ids()}, {"rating", {{"type", "integer"}, {"minimum", 0}, {"maximum", 5}}}},
                      {"ids", "rating"}));
  list.push_back(tool("import_url",
                      "Save a web page as a link card, or as an article (text kept for offline reading). Images are "
                      "downloaded as images.",
                      Json{{"url", string()},
                           {"kind", {{"type", "string"}, {"enum", {"link", "article", "auto"}}, {"default", "auto"}}}},
                      {"url"}));

  // One entry of `readings`. Each carries its own id, so the check on `ids` in `call` never sees
  // them; the maxItems of 50 below is the bound announced for this tool. The value is moved into
  // the list and must not be used after that.
  Json reading = object_of(
      Json{{"id", integer()},
           {"title", described(string(), "At most 6 words: what it is.")},
           {"description", described(string(), "1 to 2 sentences: subject, style, colours, notable details.")},
           {"tags", described(array_of(string()), "3 to 6, lowercase, existing tags first.")},
           {"text", described(string(), "The text visible in the picture, if any.")}},
      {"id", "description"});
  list.push_back(tool("save_readings",
                      "Write what you see in pictures that have no description yet, the way Corvane's Curator does: "
                      "title, description, tags and visible text, so search finds them by what they show. Items that "
                      "already have a description are skipped: a note the user wrote is never overwritten. Find the "
                      "work with list_items or contact_sheet and undescribed: true. Undoable in the app.",
                      Json{{"readings", {{"type", "array"}, {"items", std::move(reading)}, {"minItems", 1}, {"maxItems", 50}}}},
                      {"readings"}));

  // One palette entry; the role may be left out, the hex value may not.
  Json colour = object_of(Json{{"hex", described(string(), "#RRGGBB")},
                               {"role", described(string(), "background, surface, text, accent\u2026")}},
                          {"hex"});
  // The palette is optional, so a brief alone is a complete call.
  list.push_back(tool("save_taste",
                      "Save the written taste of a collection: a brief another agent can follow to reproduce the look "
                      "without seeing the pictures (mood, colours with hex and roles, type, layout and spacing, "
                      "shapes and details, imagery, what to avoid), and its palette. Stored next to the collection in "
                      "the user's library as Markdown, replacing the previous one. Undoable in the app.",
                      Json{{"collection", described(collection(), "Collection name or id.")},
                           {"brief", described(string(), "The taste, in Markdown.")},
                           {"palette", array_of(std::move(colour))}},
                      {"collection", "brief"}));
}

}  // namespace

// The read tools come first, so their positions are the same with or without `write`. Leaving the
// write tools out only hides them: `call` picks a body by name and never consults this list, so
// refusing a write is up to `dispatch`.
Json tools(bool write) {
  Json list = Json::array();
  add_read_tools(list);
  if (write) add_write_tools(list);
  return list;
}

}  // namespace mcp
