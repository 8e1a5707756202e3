import { describe, expect, it } from "vitest";
import { annotationsArg, markAt, moved, nextBadge, padLabel, toCapture, type Mark } from "../studio/frame";

const badge = (text: string, x = 0.5): Mark => ({ kind: "badge", x0: x, y0: 0.5, x1: x, y1: 0.5, color: "#B84A2E", text });

describe("Studio marks", () => {
  it("numbers a new badge after the badges present", () => {
    const list = [badge("1", 0.1), badge("2", 0.2)];
    expect(nextBadge(list)).toBe("3");
    // Deleting badge 1 leaves one badge: the next one reads 2 again.
    expect(nextBadge(list.slice(1))).toBe("2");
    expect(nextBadge([{ kind: "arrow", x0: 0, y0: 0, x1: 1, y1: 1, color: "#FFFFFF" }])).toBe("1");
  });

  it("sends the list as JSON text, null when empty", () => {
    expect(annotationsArg([])).toBeNull();
    const sent = JSON.parse(
      annotationsArg([
        { kind: "box", x0: 0.1, y0: 0.2, x1: 0.3, y1: 0.4, color: "#1C1A17", text: "ignored" },
        { kind: "text", x0: 0.5, y0: 0.5, x1: 0.5, y1: 0.5, color: "#FFFFFF", text: "hello" },
      ])!,
    );
    expect(sent).toEqual([
      { kind: "box", x0: 0.1, y0: 0.2, x1: 0.3, y1: 0.4, color: "#1C1A17" },
      { kind: "text", x0: 0.5, y0: 0.5, x1: 0.5, y1: 0.5, color: "#FFFFFF", text: "hello" },
    ]);
  });

  it("maps pointer positions onto the capture and keeps them within reach", () => {
    const win = { x: 0.1, y: 0.2, w: 0.8, h: 0.6 };
    expect(toCapture(0.1, 0.2, win)).toEqual({ x: 0, y: 0 });
    expect(toCapture(0.5, 0.5, win)).toEqual({ x: 0.5, y: 0.5 });
    expect(toCapture(0, 1, win)).toEqual({ x: -0.125, y: 1.25 });
    expect(moved(badge("1", 1.2), 0.2, -2).x0).toBe(1.25);
    expect(moved(badge("1", 1.2), 0.2, -2).y0).toBe(-0.25);
  });

  it("finds the newest mark under a point", () => {
    const list = [badge("1", 0.5), { kind: "box", x0: 0.4, y0: 0.4, x1: 0.6, y1: 0.6, color: "#000000" } as Mark];
    expect(markAt(list, 0.5, 0.5, 0.01)).toBe(1);
    expect(markAt(list, 0.9, 0.9, 0.01)).toBeNull();
    expect(padLabel(0.07)).toBe("7%");
  });
});
