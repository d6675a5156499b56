// The player dock at the bottom of the shell: a thin player over the web view's media element,
// playing the local file of the current selection through the shell's local-file address.
import { useEffect, useRef, useState } from "react";
import { mediaFileSrc } from "../foundation/bridge";
import { formatClock } from "../foundation/format";
import "./player.css";
import type { PlaybackSelection } from "./useTrackActions";

export const START_VOLUME = 0.8;

const text = (v: unknown): string => (typeof v === "string" ? v : "");

// `externalNotice`: the external line is news of progress ("Preparando…"), not a failure.
export function PlayerDock({
  selection,
  externalError,
  externalNotice = false,
}: {
  selection: PlaybackSelection | null;
  externalError: string;
  externalNotice?: boolean;
}) {
  const audio = useRef<HTMLAudioElement>(null);
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const [duration, setDuration] = useState(0);
  const [volume, setVolume] = useState(START_VOLUME);
  const [error, setError] = useState("");
  const playbackId = selection?.playbackId ?? null;
  const path = selection?.path ?? null;

  useEffect(() => {
    const element = audio.current;
    if (!element) return;
    element.pause();
    element.removeAttribute("src");
    setError("");
    setPosition(0);
    setDuration(0);
    if (playbackId === null || path === null) {
      setPlaying(false);
      element.load();
      return;
    }
    let live = true;
    element.volume = volume;
    mediaFileSrc(path)
      .then((src) => {
        if (!live) return;
        element.src = src;
        element.load();
        return element.play();
      })
      .then(
        () => live && setPlaying(true),
        () => {
          if (!live) return;
          setPlaying(false);
          setError("No se pudo abrir este formato de audio.");
        },
      );
    return () => {
      live = false;
    };
    // A new play request (a new id) restarts the element; the volume is applied as it moves.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [playbackId]);

  useEffect(() => {
    if (audio.current) audio.current.volume = volume;
  }, [volume]);

  const toggle = () => {
    const element = audio.current;
    if (!element || !selection) return;
    if (element.paused) {
      Promise.resolve()
        .then(() => element.play())
        .then(
          () => setPlaying(true),
          () => {
            setPlaying(false);
            setError("No se pudo reproducir el archivo.");
          },
        );
    } else {
      element.pause();
      setPlaying(false);
    }
  };

  const track = selection?.track;
  const title = text(track?.title) || text(track?.file_name) || "Ninguna canción seleccionada";
  const line =
    externalError || error || text(track?.artist) || text(track?.genre) || "Pulsa ▶ para reproducir una canción";
  const length = Number.isFinite(duration) && duration > 0 ? duration : 0;

  return (
    <section className="player-dock" aria-label="Reproductor">
      <audio
        ref={audio}
        preload="auto"
        onError={() => {
          if (!audio.current?.getAttribute("src")) return;
          setPlaying(false);
          setError("Archivo no disponible en la carpeta mapeada.");
        }}
        onEnded={() => setPlaying(false)}
        onPause={() => setPlaying(false)}
        onTimeUpdate={(e) => setPosition(e.currentTarget.currentTime)}
        onLoadedMetadata={(e) => setDuration(e.currentTarget.duration)}
      />
      <div className="player-cover" aria-hidden="true">
        {selection && !playing ? "▶" : "♫"}
      </div>
      <div className="player-title">
        <small>REPRODUCTOR P2P REAL</small>
        <strong>{title}</strong>
        <span
          className={(externalError && !externalNotice) || (!externalError && error) ? "player-line player-error" : externalError ? "player-line player-notice" : "player-line"}
          role="status"
          title={externalError || undefined}
        >
          {line}
        </span>
      </div>
      <input
        className="player-position"
        type="range"
        aria-label="Posición"
        min={0}
        max={length}
        step={0.1}
        value={Math.min(position, length)}
        disabled={!selection}
        onChange={(e) => {
          const to = Number(e.target.value);
          if (audio.current) audio.current.currentTime = to;
          setPosition(to);
        }}
      />
      <div className="player-buttons">
        <button type="button" aria-label="Anterior" disabled>
          ◀
        </button>
        <button type="button" className="player-play" aria-label={playing ? "Pausar" : "Reproducir"} disabled={!selection} onClick={toggle}>
          {playing ? "Ⅱ" : "▶"}
        </button>
        <button type="button" aria-label="Siguiente" disabled>
          ▶
        </button>
      </div>
      <span className="player-time">
        {formatClock(position)} / {formatClock(duration)}
      </span>
      <label className="player-volume">
        <span aria-hidden="true">◖ </span>
        <input
          type="range"
          aria-label="Volumen"
          min={0}
          max={1}
          step={0.05}
          value={volume}
          onChange={(e) => setVolume(Number(e.target.value))}
        />
      </label>
    </section>
  );
}
