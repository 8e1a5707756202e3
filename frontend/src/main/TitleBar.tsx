// The title bar: a drag region with the scope name and the count line.
import { startWindowDrag } from "../roles/ViewerWindow";
import { useMain } from "./state";
import { countLine, scopeName } from "./texts";

export function TitleBar() {
  const grid = useMain((s) => s.grid);
  const folders = useMain((s) => s.folders);
  const tags = useMain((s) => s.tags);
  const result = useMain((s) => s.result);
  const selected = useMain((s) => s.selection.size);
  const engineOn = useMain((s) => s.engineOn);
  const meaning = grid.text.trim() !== "" && grid.mode !== "text" && (engineOn || grid.mode === "meaning" || result.source !== "words");
  return (
    <div className="title-bar" onMouseDown={startWindowDrag}>
      <span className="scope-name" data-qa="scope-name">
        {scopeName(grid, folders, tags)}
      </span>
      <span className="count-line" data-qa="count-line">
        {countLine(result, selected, meaning, engineOn)}
      </span>
    </div>
  );
}
