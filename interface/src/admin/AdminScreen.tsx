// The "Admin" tab: members, access periods and roles, published folders, chat groups,
// catalogue refresh orders and the audit trail. Every action is one procedure; the panel
// re-reads all five lists whenever a watched table changes.
import { useCallback, useEffect, useId, useRef, useState } from "react";
import { cloud, openChannel } from "../foundation/cloud";
import { confirmDialog, promptText } from "../foundation/dialogs";
import { toUserMessage } from "../foundation/errors";
import { plural } from "../foundation/format";
import { LongList } from "../foundation/LongList";
import type { Profile } from "../foundation/profile";
import { Avatar, roleLabel } from "../foundation/ui";
import {
  accessPeriodText,
  dateTime,
  mayActOn,
  refreshStatusText,
  roleBadgeClass,
  roleWord,
  type AdminActivity,
  type AdminFolder,
  type AdminGroup,
  type AdminMember,
  type RefreshRequest,
} from "./adminRules";
import { pendingText } from "./usePendingRequests";
import "./admin.css";

type Lists = {
  members: AdminMember[];
  folders: AdminFolder[];
  groups: AdminGroup[];
  activity: AdminActivity[];
  requests: RefreshRequest[];
};
const emptyLists: Lists = { members: [], folders: [], groups: [], activity: [], requests: [] };

// The five list procedures in the panel's order; the first failure is the one shown.
async function readLists(): Promise<{ lists: Lists; failure: unknown }> {
  const c = cloud();
  const replies = await Promise.all([
    c.rpc("admin_list_profiles"),
    c.rpc("admin_list_music_folders"),
    c.rpc("admin_list_chat_groups"),
    c.rpc("admin_list_activity", { page_offset: 0, page_limit: 200 }),
    c.rpc("admin_list_catalog_refresh_requests", { page_limit: 100 }),
  ]);
  const rows = <T,>(index: number) => (replies[index].error ? [] : ((replies[index].data ?? []) as T[]));
  return {
    lists: {
      members: rows<AdminMember>(0),
      folders: rows<AdminFolder>(1),
      groups: rows<AdminGroup>(2),
      activity: rows<AdminActivity>(3),
      requests: rows<RefreshRequest>(4),
    },
    failure: replies.find((reply) => reply.error)?.error ?? null,
  };
}

const name = (member: { artist_name: string | null }) => member.artist_name || "DJ";
const count = (value: unknown) => (typeof value === "number" ? value : 0);

export function AdminScreen({ profile }: { profile: Profile }) {
  const owner = profile.role === "owner";
  const viewerName = profile.artist_name || "DJ";
  const [lists, setLists] = useState<Lists>(emptyLists);
  const [message, setMessage] = useState("");
  const [days, setDays] = useState("30");
  const [reviewing, setReviewing] = useState<string | null>(null);
  const [changingRole, setChangingRole] = useState<string | null>(null);
  const [savingFolder, setSavingFolder] = useState<string | null>(null);
  const [removingFolder, setRemovingFolder] = useState<string | null>(null);
  const [deletingGroup, setDeletingGroup] = useState<string | null>(null);
  const [refreshing, setRefreshing] = useState<string | null>(null);
  const [extending, setExtending] = useState<string | null>(null);
  // A double click must not add a period twice: the second click lands before the re-render.
  const extendingNow = useRef<string | null>(null);
  const generation = useRef(0);
  const ids = useId();

  const load = useCallback(async () => {
    const mine = ++generation.current;
    try {
      const { lists: next, failure } = await readLists();
      if (mine !== generation.current) return;
      if (failure) setMessage(toUserMessage(failure));
      setLists(next);
    } catch (error) {
      if (mine === generation.current) setMessage(toUserMessage(error));
    }
  }, []);

  useEffect(() => {
    void load();
    const reload = () => void load();
    const changes = { event: "*", schema: "public" } as const;
    const channel = openChannel("admin-music-folders")
      .on("postgres_changes", { ...changes, table: "profiles" }, reload)
      .on("postgres_changes", { ...changes, table: "music_folders" }, reload)
      .on("postgres_changes", { ...changes, table: "groups" }, reload)
      .on("postgres_changes", { ...changes, table: "catalog_refresh_requests" }, reload)
      .on("postgres_changes", { event: "INSERT", schema: "public", table: "admin_audit_log" }, reload)
      .subscribe();
    return () => {
      generation.current++;
      void cloud().removeChannel(channel);
    };
  }, [load]);

  // One procedure call; its error becomes the message line and `null` comes back.
  async function call<T>(procedure: string, args: Record<string, unknown>): Promise<{ data: T } | null> {
    try {
      const { data, error } = await cloud().rpc(procedure, args);
      if (error) {
        setMessage(toUserMessage(error));
        return null;
      }
      return { data: data as T };
    } catch (error) {
      setMessage(toUserMessage(error));
      return null;
    }
  }

  async function review(member: AdminMember, status: "active" | "suspended") {
    if (status === "active" && !(await confirmDialog(`¿Autorizar el acceso de ${name(member)} a DJ Tarsels?`))) return;
    setReviewing(member.id);
    const done = await call("review_profile", {
      target_user: member.id,
      new_status: status,
      new_role: member.role,
      subscription_days: owner ? Number.parseInt(days, 10) : 30,
      note: status === "active" ? `Autorizado desde el panel de Admin por ${viewerName}` : `Estado ${status} asignado por ${viewerName}`,
    });
    if (done) {
      setMessage(status === "active" ? `Acceso autorizado: ${name(member)} ya puede entrar a DJ Tarsels.` : "Cuenta actualizada.");
      await load();
    }
    setReviewing(null);
  }

  async function changeRole(member: AdminMember, role: "admin" | "moderator" | "dj") {
    const label = roleWord(role);
    if (!(await confirmDialog(`¿Cambiar el rol de ${name(member)} de ${roleWord(member.role)} a ${label}?`))) return;
    const answer = (await promptText("Motivo del cambio de rol (quedará en el registro):"))?.trim();
    setChangingRole(member.id);
    const done = await call("admin_set_profile_role", {
      target_user: member.id,
      new_role: role,
      reason: answer || "Cambio autorizado desde el panel de Admin",
    });
    if (done) {
      setMessage(`${name(member)} ahora tiene el rol ${label}.`);
      await load();
    }
    setChangingRole(null);
  }

  async function addPeriod(member: AdminMember, extra: number | null) {
    if (extendingNow.current !== null) return;
    extendingNow.current = member.id;
    setExtending(member.id);
    try {
      const done = await call("set_member_subscription", { target_user: member.id, additional_days: extra, permanent: extra === null });
      if (!done) return;
      setMessage(extra === null ? `${name(member)} quedó con suscripción permanente.` : `Se agregaron ${extra} días a ${name(member)}.`);
      await load();
    } finally {
      extendingNow.current = null;
      setExtending(null);
    }
  }

  async function toggleFolder(folder: AdminFolder) {
    const visible = !folder.browser_visible;
    setSavingFolder(folder.folder_id);
    const done = await call("set_folder_browser_visibility", { target_folder: folder.folder_id, is_visible: visible });
    if (done) {
      setLists((current) => ({
        ...current,
        folders: current.folders.map((f) => (f.folder_id === folder.folder_id ? { ...f, browser_visible: visible } : f)),
      }));
      setMessage(
        visible
          ? `“${folder.folder_name}” vuelve a mostrarse en Browser Files.`
          : `“${folder.folder_name}” está oculta en Browser Files, pero sus archivos siguen apareciendo en Search.`,
      );
    }
    setSavingFolder(null);
  }

  async function removeFolder(folder: AdminFolder) {
    const question = `¿Remover “${folder.folder_name}” de la colección de ${folder.artist_name}? Los archivos dejarán de publicarse.`;
    if (!(await confirmDialog(question))) return;
    setRemovingFolder(folder.folder_id);
    setMessage(`Removiendo “${folder.folder_name}”…`);
    const done = await call<Record<string, unknown> | null>("admin_remove_music_folder", { target_folder: folder.folder_id });
    if (done) {
      // Done only once a fresh list proves the folder gone.
      try {
        const { data, error } = await cloud().rpc("admin_list_music_folders");
        if (error) throw error;
        const fresh = (data ?? []) as AdminFolder[];
        const result = done.data ?? {};
        if (result.removed !== true || fresh.some((f) => f.folder_id === folder.folder_id)) {
          setMessage("El servidor no confirmó la eliminación. La carpeta continúa registrada y no se ocultó el error.");
        } else {
          setLists((current) => ({ ...current, folders: fresh }));
          setMessage(
            `Carpeta eliminada y verificada. ${count(result.deleted_tracks)} archivos, ${count(result.deleted_offers)} ofertas y ${count(result.deleted_transfers)} transferencias relacionadas fueron retirados.`,
          );
        }
      } catch (error) {
        setMessage(`La carpeta fue procesada, pero no se pudo verificar el resultado: ${toUserMessage(error)}`);
      }
    }
    setRemovingFolder(null);
  }

  async function deleteGroup(group: AdminGroup) {
    if (!(await confirmDialog(`¿Eliminar permanentemente el grupo “${group.group_name}”? Se eliminarán sus miembros y mensajes.`))) return;
    setDeletingGroup(group.group_id);
    setMessage(`Eliminando el grupo “${group.group_name}”…`);
    const done = await call<Record<string, unknown> | null>("admin_delete_chat_group", { target_group: group.group_id });
    if (done) {
      const result = done.data ?? {};
      setLists((current) => ({ ...current, groups: current.groups.filter((g) => g.group_id !== group.group_id) }));
      setMessage(`Grupo eliminado. ${count(result.deleted_members)} miembros y ${count(result.deleted_messages)} mensajes fueron retirados.`);
      await load();
    }
    setDeletingGroup(null);
  }

  async function orderRefresh(member: AdminMember | null) {
    const who = member ? name(member) : "todos los DJs";
    if (!(await confirmDialog(`¿Solicitar una actualización incremental para ${who}? El catálogo existente se conservará.`))) return;
    setRefreshing(member?.id ?? "all");
    const done = await call<unknown>("admin_request_catalog_refresh", { target_user: member?.id ?? null });
    if (done) {
      setMessage(
        `Actualización incremental enviada a ${count(done.data)} DJ(s). No se borrará ni reconstruirá el catálogo existente.`,
      );
    }
    setRefreshing(null);
    await load();
  }

  const { members, groups, activity, requests } = lists;
  const pending = members.filter((m) => m.status === "pending").length;
  const folders = lists.folders.filter((f) => f.enabled);

  return (
    <div className="page admin-page">
      <header className="admin-head">
        <span className="eyebrow">PANEL ADMIN</span>
        <h1>Admin</h1>
        <p>{owner ? "Suscripciones, roles y controles protegidos de la comunidad." : "Administra usuarios, roles y comunidad."}</p>
        {pending > 0 && (
          <p className="admin-pending">
            <strong>{pendingText(pending)} de aprobación.</strong> {pending === 1 ? "Apruébala" : "Apruébalas"} con «Reactivar» en
            Miembros de DJ Tarsels.
          </p>
        )}
        {message && (
          <p className="admin-message" role="status">
            {message}
          </p>
        )}
        {owner && (
          <div className="admin-days">
            <label htmlFor={`${ids}-days`}>Duración para nuevas autorizaciones (días)</label>
            <input
              id={`${ids}-days`}
              type="number"
              min={1}
              max={3660}
              value={days}
              onChange={(event) => setDays(event.target.value)}
            />
          </div>
        )}
      </header>

      <section className="admin-section admin-refresh" aria-labelledby={`${ids}-refresh`}>
        <div className="admin-section-head">
          <div>
            <span className="eyebrow">ACTUALIZACIÓN INCREMENTAL</span>
            <h2 id={`${ids}-refresh`}>Actualizar catálogos DJ</h2>
            <p>Envía una orden remota. Cada equipo conservará su índice y publicará solamente archivos nuevos o modificados.</p>
          </div>
          <button type="button" className="primary-button" disabled={refreshing !== null} onClick={() => void orderRefresh(null)}>
            {refreshing === "all" ? "Enviando…" : "↻ Actualizar toda la red"}
          </button>
        </div>
        <div className="refresh-targets">
          {members.map((member) => (
            <button
              key={member.id}
              type="button"
              className="refresh-target"
              disabled={refreshing !== null}
              onClick={() => void orderRefresh(member)}
            >
              <Avatar profile={member} />
              <span>
                <strong>{name(member)}</strong>
                <small>Actualizar sin borrar catálogo</small>
              </span>
              <span className="refresh-mark">{refreshing === member.id ? "Enviando…" : "↻"}</span>
            </button>
          ))}
        </div>
        {requests.length > 0 && (
          <ul className="refresh-requests" aria-label="Órdenes de actualización">
            {requests.slice(0, 12).map((request) => (
              <li key={request.request_id}>
                <span className={`refresh-dot ${request.status}`} aria-hidden="true">
                  ●
                </span>
                <strong>{request.artist_name}</strong>
                <span>{refreshStatusText(request)}</span>
                <time dateTime={request.created_at}>{dateTime(request.created_at)}</time>
              </li>
            ))}
          </ul>
        )}
      </section>

      <section className="admin-section" aria-labelledby={`${ids}-members`}>
        <div className="admin-section-head">
          <div>
            <span className="eyebrow">USUARIOS</span>
            <h2 id={`${ids}-members`}>Miembros de DJ Tarsels</h2>
          </div>
          <span className="admin-count">{plural(members.length, "registrado", "registrados")}</span>
        </div>
        <LongList
          className="admin-list admin-members"
          label="Miembros"
          items={members}
          estimateSize={132}
          itemKey={(m) => m.id}
          renderItem={(member) => {
            const actions = mayActOn(profile, member);
            const roleBusy = changingRole === member.id;
            return (
              <article className={member.role === "owner" ? "admin-member protected-owner" : "admin-member"}>
                <Avatar profile={member} />
                <div className="admin-member-text">
                  <strong>
                    <span className="admin-name">{name(member)}</span>{" "}
                    <span className={roleBadgeClass(member.role)}>{roleLabel(member.role)}</span>
                  </strong>
                  <span>
                    {member.email} · {member.status} · {accessPeriodText(member.subscription_expires_at)}
                  </span>
                  <small>
                    {member.role === "owner"
                      ? "Cuenta creadora: ningún administrador puede cambiar su rol, suspenderla ni eliminarla."
                      : member.professional_link || "Sin enlace profesional"}
                  </small>
                </div>
                {actions && (
                  <div className="admin-actions">
                    {member.status !== "active" && (
                      <button type="button" className="primary-button small" disabled={reviewing === member.id} onClick={() => void review(member, "active")}>
                        Reactivar
                      </button>
                    )}
                    <button
                      type="button"
                      className="secondary-button small"
                      disabled={roleBusy}
                      onClick={() => void changeRole(member, member.role === "admin" ? "dj" : "admin")}
                    >
                      {member.role === "admin" ? "Quitar Admin" : "Hacer Admin"}
                    </button>
                    <button
                      type="button"
                      className="secondary-button small"
                      disabled={roleBusy}
                      onClick={() => void changeRole(member, member.role === "moderator" ? "dj" : "moderator")}
                    >
                      {member.role === "moderator" ? "Quitar Moderador" : "Hacer Moderador"}
                    </button>
                    {owner && (
                      <>
                        <button type="button" className="secondary-button small" disabled={extending !== null} onClick={() => void addPeriod(member, 30)}>
                          +30 días
                        </button>
                        <button type="button" className="secondary-button small" disabled={extending !== null} onClick={() => void addPeriod(member, 365)}>
                          +1 año
                        </button>
                        <button type="button" className="secondary-button small" disabled={extending !== null} onClick={() => void addPeriod(member, null)}>
                          Permanente
                        </button>
                      </>
                    )}
                    <button type="button" className="secondary-button small danger" onClick={() => void review(member, "suspended")}>
                      Suspender
                    </button>
                  </div>
                )}
              </article>
            );
          }}
        />
      </section>

      <section className="admin-section" aria-labelledby={`${ids}-folders`}>
        <div className="admin-section-head">
          <div>
            <span className="eyebrow">COLECCIÓN PUBLICADA</span>
            <h2 id={`${ids}-folders`}>Carpetas de los DJs</h2>
          </div>
          <span className="admin-count">{folders.length} activas</span>
        </div>
        <LongList
          className="admin-list"
          label="Carpetas"
          items={folders}
          estimateSize={64}
          itemKey={(f) => f.folder_id}
          renderItem={(folder) => (
            <article className="admin-folder">
              <span className="admin-mark" aria-hidden="true">
                ▣
              </span>
              <div className="admin-member-text">
                <strong>{folder.folder_name}</strong>
                <span>
                  {folder.artist_name} · {plural(folder.file_count, "archivo", "archivos")} ·{" "}
                  {folder.browser_visible ? "visible en Browser Files" : "oculta en Browser Files"}
                </span>
              </div>
              <div className="admin-actions">
                {owner ? (
                  <>
                    <button
                      type="button"
                      className="secondary-button small"
                      disabled={savingFolder === folder.folder_id}
                      onClick={() => void toggleFolder(folder)}
                    >
                      {savingFolder === folder.folder_id ? "Guardando…" : folder.browser_visible ? "Ocultar en Browser" : "Mostrar en Browser"}
                    </button>
                    <button
                      type="button"
                      className="secondary-button small danger"
                      disabled={removingFolder === folder.folder_id}
                      onClick={() => void removeFolder(folder)}
                    >
                      {removingFolder === folder.folder_id ? "Removiendo…" : "Remover carpeta"}
                    </button>
                  </>
                ) : (
                  <small className="muted">Solo admin protegido</small>
                )}
              </div>
            </article>
          )}
        />
      </section>

      <section className="admin-section" aria-labelledby={`${ids}-groups`}>
        <div className="admin-section-head">
          <div>
            <span className="eyebrow">ADMINISTRACIÓN DE CHAT</span>
            <h2 id={`${ids}-groups`}>Grupos públicos y privados</h2>
          </div>
          <span className="admin-count">{groups.length} grupos</span>
        </div>
        <LongList
          className="admin-list"
          label="Grupos"
          items={groups}
          estimateSize={64}
          itemKey={(g) => g.group_id}
          renderItem={(group) => (
            <article className="admin-group">
              <span className="admin-mark" aria-hidden="true">
                {group.visibility === "private" ? "◆" : "◎"}
              </span>
              <div className="admin-member-text">
                <strong>{group.group_name}</strong>
                <span>
                  {group.visibility === "private" ? "Privado" : "Público"} · creado por {group.creator_name} · {group.member_count} miembros ·{" "}
                  {group.message_count} mensajes
                </span>
              </div>
              <div className="admin-actions">
                <button
                  type="button"
                  className="secondary-button small danger"
                  disabled={deletingGroup === group.group_id}
                  onClick={() => void deleteGroup(group)}
                >
                  {deletingGroup === group.group_id ? "Eliminando…" : "Eliminar grupo"}
                </button>
              </div>
            </article>
          )}
        />
      </section>

      <section className="admin-section" aria-labelledby={`${ids}-activity`}>
        <div className="admin-section-head">
          <div>
            <span className="eyebrow">REGISTRO INMUTABLE</span>
            <h2 id={`${ids}-activity`}>Actividad de administradores y moderadores</h2>
          </div>
          <span className="admin-count">{activity.length} acciones recientes</span>
        </div>
        {activity.length === 0 ? (
          <p className="muted">No hay modificaciones administrativas registradas todavía.</p>
        ) : (
          <LongList
            className="admin-list admin-activity"
            label="Actividad"
            items={activity}
            estimateSize={64}
            itemKey={(a) => a.activity_id}
            renderItem={(entry) => (
              <article className="admin-activity-entry">
                <span className="admin-mark" aria-hidden="true">
                  {entry.actor_role === "moderator" ? "⬢" : "◆"}
                </span>
                <div className="admin-member-text">
                  <strong>
                    {entry.actor_name} <small>{entry.actor_role}</small>
                  </strong>
                  <span>{entry.summary}</span>
                </div>
                <time dateTime={entry.created_at}>{dateTime(entry.created_at)}</time>
              </article>
            )}
          />
        )}
      </section>
    </div>
  );
}
