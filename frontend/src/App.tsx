export function App() {
  return (
    <main className="splash">
      <h1>Corvane</h1>
      <p>Your visual references, in one vault.</p>
    </main>
  );
}
