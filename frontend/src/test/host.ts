// A fake host for unit tests: records every call and answers from a table.
import type { CorvaneHost } from "../ipc";

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export interface FakeHost extends CorvaneHost {
  calls: { cmd: string; args: Record<string, unknown> }[];
  builtins: { name: string; args: Record<string, unknown> }[];
  answers: Record<string, Answer>;
  fire(event: string, payload: unknown): void;
}

export function installFakeHost(answers: Record<string, Answer> = {}): FakeHost {
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const answerFor = async (table: Record<string, Answer>, name: string, args: Record<string, unknown>) => {
    if (!(name in table)) throw `Command ${name} not found`;
    const a = table[name];
    return typeof a === "function" ? await (a as (x: Record<string, unknown>) => unknown)(args) : a;
  };
  const h: FakeHost = {
    calls: [],
    builtins: [],
    answers,
    invoke(cmd, args) {
      h.calls.push({ cmd, args });
      return answerFor(h.answers, cmd, args);
    },
    builtin(name, args) {
      h.builtins.push({ name, args });
      return answerFor(h.answers, "builtin:" + name, args).catch(() => null);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)?.delete(handler);
    },
    async emit(event, payload) {
      h.fire(event, payload);
    },
    assetUrl: (p) => "asset://localhost/" + encodeURIComponent(p),
    fire(event, payload) {
      listeners.get(event)?.forEach((fn) => fn(payload));
    },
  };
  window.__CORVANE__ = h;
  return h;
}
