import { act } from "react";
import { render } from "../testing";
import { ConfirmLayer, confirmInPage } from "../dialogs/Confirm";

beforeEach(() => {
  document.body.innerHTML = "";
});

const key = (k: string) => act(() => void window.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true })));

test("questions come one at a time; Enter, Escape, the veil and Enter on Cancel answer as the user means", async () => {
  const page = render(<ConfirmLayer />);
  const answers: boolean[] = [];
  let first!: Promise<boolean>, second!: Promise<boolean>;
  act(() => {
    first = confirmInPage({ title: "Delete tag", body: "It is removed from every item.", confirm: "Delete", danger: true });
    second = confirmInPage({ title: "Not indexed yet" });
  });
  expect(page.querySelector("h2")!.textContent).toBe("Delete tag");
  expect(page.querySelector('[data-qa="confirm-ok"]')!.className).toContain("danger");
  key("Enter");
  answers.push(await first);
  expect(page.querySelector("h2")!.textContent).toBe("Not indexed yet");
  expect(page.querySelector('[data-qa="confirm-ok"]')!.textContent).toBe("Confirm");
  key("Escape");
  answers.push(await second);

  let third!: Promise<boolean>;
  act(() => void (third = confirmInPage({ title: "Empty trash" })));
  act(() => void page.querySelector('[data-qa="confirm-veil"]')!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })));
  answers.push(await third);

  let fourth!: Promise<boolean>;
  act(() => void (fourth = confirmInPage({ title: "Forget “B”?" })));
  page.querySelector<HTMLButtonElement>('[data-qa="confirm-cancel"]')!.focus();
  key("Enter");
  answers.push(await fourth);

  expect(answers).toEqual([true, false, false, false]);
  expect(page.querySelector('[data-qa="confirm"]')).toBeNull();
});
