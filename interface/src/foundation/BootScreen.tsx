// What fills the window while the account loads.
export function BootScreen() {
  return (
    <main className="boot-screen" aria-busy="true">
      <div className="brand">
        DJ <span className="brand-accent">TARSELS</span>
      </div>
      <p>Conectando de forma segura…</p>
      <span className="boot-progress" aria-hidden="true" />
    </main>
  );
}
