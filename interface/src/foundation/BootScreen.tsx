type Props = { platform?: string | null; bridgeError?: string | null };

export function BootScreen({ platform, bridgeError }: Props) {
  return (
    <main className="boot-screen">
      <div className="brand">
        DJ <span className="brand-accent">TARSELS</span>
      </div>
      <p>Conectando de forma segura…</p>
      {platform ? (
        <small data-testid="bridge-platform" hidden>
          {platform}
        </small>
      ) : null}
      {bridgeError ? (
        <small data-testid="bridge-error" hidden>
          {bridgeError}
        </small>
      ) : null}
    </main>
  );
}
