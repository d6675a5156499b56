// The "Rooms" tab: group chats, public or private, kept current by change notices and polling;
// a message sent shows at once and gives way to the stored row on the next read.
import { useCallback, useEffect, useId, useMemo, useRef, useState } from "react";
import { cloud } from "../foundation/cloud";
import { promptText } from "../foundation/dialogs";
import { toUserMessage } from "../foundation/errors";
import { LongList } from "../foundation/LongList";
import { PUBLIC_PROFILE_COLUMNS, type Profile } from "../foundation/profile";
import { Avatar, EmptyPanel, RoleBadge } from "../foundation/ui";
import {
  GROUP_LIST_POLL_MS,
  GROUP_POLL_MS,
  insertWithPending,
  canCreatePrivateGroup,
  canManageGroup,
  isPending,
  messageTime,
  pendingFields,
  serviceMessage,
  type Group,
  type GroupMember,
  type RoomMessage,
} from "./chat";
import { Composer } from "./Composer";
import "./rooms.css";

type RoomsProps = { profile: Profile; profiles: Profile[]; onSearchMention: (text: string) => void };

export function RoomsScreen({ profile, profiles, onSearchMention }: RoomsProps) {
  const [groups, setGroups] = useState<Group[]>([]);
  const [groupsRead, setGroupsRead] = useState(false);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [members, setMembers] = useState<GroupMember[]>([]);
  const [messages, setMessages] = useState<RoomMessage[]>([]);
  const [error, setError] = useState("");
  const [name, setName] = useState("");
  const [visibility, setVisibility] = useState<"public" | "private">("public");
  const [creating, setCreating] = useState(false);
  const [text, setText] = useState("");
  const selected = useRef<string | null>(null);
  selected.current = selectedId;
  const ids = useId();

  const readGroups = useCallback(async () => {
    const { data, error: failure } = await cloud().from("groups").select("*").is("archived_at", null).order("created_at");
    if (failure) {
      setError(toUserMessage(failure));
      return;
    }
    const list = (data ?? []) as Group[];
    setGroups(list);
    setGroupsRead(true);
    setSelectedId((current) => (current && list.some((g) => g.id === current) ? current : (list[0]?.id ?? null)));
    setError("");
  }, []);

  const readGroup = useCallback(async (groupId: string | null) => {
    if (!groupId) {
      setMembers([]);
      setMessages([]);
      return;
    }
    const [memberRows, messageRows] = await Promise.all([
      cloud().from("group_members").select(`*, profiles(${PUBLIC_PROFILE_COLUMNS})`).eq("group_id", groupId).is("removed_at", null),
      cloud()
        .from("messages")
        .select(`*, profiles!messages_sender_id_fkey(${PUBLIC_PROFILE_COLUMNS})`)
        .eq("group_id", groupId)
        .is("removed_at", null)
        .order("created_at"),
    ]);
    // A reply for a group the member has left behind is dropped.
    if (selected.current !== groupId) return;
    const failure = memberRows.error ?? messageRows.error;
    if (failure) {
      setError(toUserMessage(failure));
      return;
    }
    setMembers((memberRows.data ?? []) as GroupMember[]);
    setMessages((messageRows.data ?? []) as RoomMessage[]);
    setError("");
  }, []);

  useEffect(() => {
    const again = () => void readGroups().catch((e) => setError(toUserMessage(e)));
    again();
    const timer = setInterval(again, GROUP_LIST_POLL_MS);
    const channel = cloud()
      .channel(`global-rooms-${profile.id}`)
      .on("postgres_changes", { event: "*", schema: "public", table: "groups" }, again)
      .on("postgres_changes", { event: "*", schema: "public", table: "group_members", filter: `user_id=eq.${profile.id}` }, again)
      .subscribe();
    return () => {
      clearInterval(timer);
      void cloud().removeChannel(channel);
    };
  }, [profile.id, readGroups]);

  useEffect(() => {
    setMembers([]);
    setMessages([]);
    const again = () => void readGroup(selectedId).catch((e) => setError(toUserMessage(e)));
    again();
    if (!selectedId) return;
    const timer = setInterval(again, GROUP_POLL_MS);
    const channel = cloud()
      .channel(`global-group-${selectedId}`)
      .on("postgres_changes", { event: "*", schema: "public", table: "messages", filter: `group_id=eq.${selectedId}` }, again)
      .on("postgres_changes", { event: "*", schema: "public", table: "group_members", filter: `group_id=eq.${selectedId}` }, again)
      .subscribe();
    return () => {
      clearInterval(timer);
      void cloud().removeChannel(channel);
    };
  }, [selectedId, readGroup]);

  const group = groups.find((g) => g.id === selectedId) ?? null;
  const myGroupRole = members.find((m) => m.user_id === profile.id)?.member_role ?? null;
  const mayManage = canManageGroup(profile.role, myGroupRole);
  const mayCreatePrivate = canCreatePrivateGroup(profile.role);
  const candidates = useMemo(
    () => profiles.filter((p) => !members.some((m) => m.user_id === p.id)),
    [profiles, members],
  );

  async function createGroup() {
    const trimmed = name.trim();
    if (trimmed.length < 2) return;
    setCreating(true);
    try {
      const { error: failure } = await cloud().rpc("create_chat_group", {
        group_name: trimmed,
        group_visibility: mayCreatePrivate ? visibility : "public",
      });
      if (failure) setError(serviceMessage(failure));
      else {
        setName("");
        await readGroups();
      }
    } catch (e) {
      setError(serviceMessage(e));
    } finally {
      setCreating(false);
    }
  }

  async function send() {
    const body = text.trim();
    const groupId = selectedId;
    if (!groupId || !body) return;
    setText("");
    const pending: RoomMessage = { ...pendingFields(profile.id, body), group_id: groupId, removed_at: null, profiles: profile };
    const failure = await insertWithPending(pending, setMessages, () =>
      cloud().from("messages").insert({ group_id: groupId, sender_id: profile.id, body }),
    );
    if (failure) {
      setText(body);
      setError(serviceMessage(failure));
      return;
    }
    setError("");
    await readGroup(groupId).catch((e) => setError(toUserMessage(e)));
  }

  async function addMember(userId: string) {
    if (!selectedId || !userId) return;
    const { error: failure } = await cloud()
      .from("group_members")
      .upsert({ group_id: selectedId, user_id: userId, member_role: "member", removed_at: null }, { onConflict: "group_id,user_id" });
    if (failure) setError(toUserMessage(failure));
    else await readGroup(selectedId);
  }

  async function veto(message: RoomMessage) {
    const answer = await promptText("Motivo obligatorio para retirar este mensaje:");
    const reason = answer?.trim();
    if (!reason) return;
    const { error: failure } = await cloud().rpc("moderate_message", { target_message: message.id, reason });
    if (failure) setError(serviceMessage(failure));
    else await readGroup(selectedId);
  }

  return (
    <div className="page rooms-page">
      <header className="chat-head">
        <div>
          <span className="eyebrow">CHAT PÚBLICO Y PRIVADO EN TIEMPO REAL</span>
          <h1>Rooms</h1>
          <p>Los grupos públicos aparecen para todos. Moderadores y administradores también pueden crear grupos privados.</p>
        </div>
        <form
          className="group-create-bar"
          onSubmit={(event) => {
            event.preventDefault();
            void createGroup();
          }}
        >
          <label htmlFor={`${ids}-name`} className="visually-hidden">
            Nombre del nuevo grupo
          </label>
          <input
            id={`${ids}-name`}
            value={name}
            placeholder="Nombre del nuevo grupo"
            maxLength={80}
            onChange={(event) => setName(event.target.value)}
          />
          <label htmlFor={`${ids}-visibility`} className="visually-hidden">
            Visibilidad del grupo
          </label>
          <select
            id={`${ids}-visibility`}
            value={visibility}
            onChange={(event) => setVisibility(event.target.value as "public" | "private")}
          >
            <option value="public">Público · todos los DJs</option>
            {mayCreatePrivate && <option value="private">Privado · solo invitados</option>}
          </select>
          <button type="submit" className="primary-button" disabled={creating}>
            Crear grupo
          </button>
        </form>
      </header>

      {error && (
        <p className="notice danger" role="alert">
          {error}
        </p>
      )}

      {groupsRead && groups.length === 0 ? (
        <EmptyPanel title="No perteneces a ningún grupo" body="Crea el primero; quedará guardado y tú serás su propietario." />
      ) : (
        <div className="rooms-layout">
          <nav className="group-list panel" aria-label="Grupos">
            {groups.map((g) => (
              <button
                key={g.id}
                type="button"
                className={g.id === selectedId ? "group-item active" : "group-item"}
                aria-current={g.id === selectedId ? "true" : undefined}
                onClick={() => setSelectedId(g.id)}
              >
                <strong>
                  {g.visibility === "private" ? "◆ " : "◎ "}
                  {g.name}
                </strong>
                <small>{g.description || (g.visibility === "private" ? "Privado · solo invitados" : "Público · todos los DJs")}</small>
              </button>
            ))}
          </nav>

          <section className="chat-feed panel" aria-label={group ? `Conversación de ${group.name}` : "Conversación"}>
            {members.length === 1 && (
              <p className="notice">
                Solo tú estás en esta sala. Tus mensajes se guardan, pero debes agregar otro DJ aprobado para que alguien más los reciba.
              </p>
            )}
            {messages.length === 0 ? (
              <EmptyPanel title="Este grupo aún no tiene mensajes" body="Escribe el primer mensaje real." />
            ) : (
              <LongList
                className="message-list"
                label="Mensajes del grupo"
                items={messages}
                estimateSize={84}
                endKey={messages.map((m) => m.id).join(",")}
                itemKey={(m) => m.id}
                renderItem={(m) => (
                  <article className={`chat-message${isPending(m) ? " pending" : ""}${m.sender_id === profile.id ? " mine" : ""}`}>
                    <Avatar profile={m.profiles} />
                    <div className="chat-message-body">
                      <div className="chat-message-meta">
                        <strong>{m.profiles?.artist_name || "DJ"}</strong>
                        <RoleBadge role={m.profiles?.role} />
                        <time dateTime={m.created_at}>{messageTime(m.created_at)}</time>
                      </div>
                      <p
                        className="searchable-message"
                        title="Doble clic para abrir Search con este título"
                        onDoubleClick={() => onSearchMention(m.body)}
                      >
                        {m.body}
                      </p>
                      {mayManage && !isPending(m) && (
                        <button type="button" className="link-button veto-button" onClick={() => void veto(m)}>
                          ⊘ Vetar mensaje
                        </button>
                      )}
                    </div>
                  </article>
                )}
              />
            )}
            <Composer
              profile={profile}
              label="Mensaje al grupo"
              placeholder="Mensaje al grupo…"
              value={text}
              disabled={!group}
              onChange={setText}
              onSend={() => void send()}
            />
          </section>

          <aside className="group-members panel" aria-label="Miembros del grupo">
            <h2>Miembros</h2>
            <LongList
              className="member-list"
              label="Miembros"
              items={members}
              estimateSize={48}
              itemKey={(m) => m.user_id}
              renderItem={(m) => (
                <div className="member-row">
                  <Avatar profile={m.profiles} />
                  <span>{m.profiles?.artist_name || "DJ"}</span>
                  <RoleBadge role={m.profiles?.role} />
                </div>
              )}
            />
            {group?.visibility === "public" && <p className="muted">Los DJs aprobados se agregan automáticamente a esta sala pública.</p>}
            {group?.visibility === "private" && mayManage && (
              <div className="add-member">
                <h3>
                  <label htmlFor={`${ids}-add`}>Agregar DJ al grupo privado</label>
                </h3>
                {candidates.length === 0 ? (
                  <p className="muted">Todos los DJs disponibles ya pertenecen al grupo.</p>
                ) : (
                  <select id={`${ids}-add`} value="" onChange={(event) => void addMember(event.target.value)}>
                    <option value="">Seleccionar DJ…</option>
                    {candidates.map((p) => (
                      <option key={p.id} value={p.id}>
                        {p.artist_name || "DJ"}
                      </option>
                    ))}
                  </select>
                )}
              </div>
            )}
            {group?.visibility === "private" && !mayManage && (
              <p className="muted">Grupo privado. Solo propietarios y moderadores pueden agregar DJs.</p>
            )}
          </aside>
        </div>
      )}
    </div>
  );
}
