// The rail to the right of the workspace: who the member is, the network, the safety lines
// and the first steps.
import { formatNumber } from "../format";
import { Avatar, RoleBadge, roleLabel } from "../ui";
import type { Profile } from "../profile";
import { useLibraryStatusLine } from "./useLibraryStatusLine";
import { useRailCounters } from "./useRailCounters";
import { FOLDER_SIZE_RULE } from "../../library/folders";

const railMembers = 5;

type Props = { profile: Profile; profiles: Profile[]; onlineIds: Set<string> };

export function DashboardRail({ profile, profiles, onlineIds }: Props) {
  const counters = useRailCounters(profile.id);
  const libraryLine = useLibraryStatusLine(profile.id);
  return (
    <aside className="dashboard-rail" aria-label="Panel de la red">
      <section className="rail-head panel">
        <Avatar profile={profile} large />
        <div className="rail-identity">
          <strong>{profile.artist_name}</strong>
          <span className="rail-role">
            <RoleBadge role={profile.role} /> {roleLabel(profile.role)}
          </span>
        </div>
        <dl className="rail-counters">
          <div>
            <dt>Tracks</dt>
            <dd>{formatNumber(counters.tracks)}</dd>
          </div>
          <div>
            <dt>Rooms</dt>
            <dd>{formatNumber(counters.rooms)}</dd>
          </div>
          <div>
            <dt>Transfers</dt>
            <dd>{formatNumber(counters.transfers)}</dd>
          </div>
        </dl>
      </section>

      <section className="rail-network panel" aria-labelledby="rail-network-title">
        <div className="rail-section-head">
          <h3 id="rail-network-title">Red DJ Tarsels</h3>
          <span className="online-count">
            <span className="online-dot" aria-hidden="true" />
            {formatNumber(onlineIds.size)} en línea
          </span>
        </div>
        <ul className="rail-members">
          {profiles.slice(0, railMembers).map((member) => {
            const online = onlineIds.has(member.id);
            return (
              <li key={member.id} className={online ? "online-user" : "offline-user"}>
                <Avatar profile={member} />
                <div>
                  <span className="rail-member-name">
                    {member.artist_name} <RoleBadge role={member.role} />
                  </span>
                  <small>{online ? "En línea · P2P disponible" : "Desconectado · descargas en espera"}</small>
                </div>
              </li>
            );
          })}
        </ul>
        {profiles.length <= 1 ? (
          <p className="rail-invite">Invita a otro DJ para activar mensajes y transferencias.</p>
        ) : null}
      </section>

      <section className="rail-safe panel" aria-labelledby="rail-safe-title">
        <h3 id="rail-safe-title">
          <span className="safe-mark" aria-hidden="true">
            ✓
          </span>{" "}
          Estado seguro
        </h3>
        <ul>
          <li>Supabase conectado</li>
          <li>Identidad verificada</li>
          <li className="library-status-line">{libraryLine}</li>
          <li>Transferencia P2P cifrada</li>
          <li>Cola protegida: 20 archivos</li>
        </ul>
      </section>

      <section className="rail-steps panel">
        <p className="eyebrow">PRIMEROS PASOS</p>
        <h3>Llena tu Tarsel</h3>
        <p>Autoriza una carpeta en Profile o Browser for files para publicar tus versiones y activar el catálogo.</p>
        <p className="first-steps-rule">{FOLDER_SIZE_RULE}</p>
      </section>
    </aside>
  );
}
