import { render, screen } from "./testing";
import { App } from "./App";

test("shows the product name", () => {
  render(<App />);
  expect(screen.getByText("Corvane")).toBeTruthy();
});
