// The "Messages" tab: one private conversation with each other active member. The open
// conversation always belongs to the selected contact: replies that arrive for a contact the
// member has already left are dropped.
import { useCallback, useEffect, useRef, useState } from "react";
import { cloud, openChannel } from "../foundation/cloud";
import { toUserMessage } from "../foundation/errors";
import { LongList } from "../foundation/LongList";
import type { Profile } from "../foundation/profile";
import { Avatar, EmptyPanel, RoleBadge } from "../foundation/ui";
import { CONVERSATION_POLL_MS, insertWithPending, messageTime, pendingFields, serviceMessage, type DirectMessage } from "./chat";
import { Composer } from "./Composer";
import "./rooms.css";

type MessagesProps = { profile: Profile; profiles: Profile[]; onSearchMention: (text: string) => void };

// The conversation currently open: whose it is, and its id once the cloud has answered.
type Open = { contactId: string | null; conversationId: string | null };

export function MessagesScreen({ profile, profiles, onSearchMention }: MessagesProps) {
  const contacts = profiles.filter((p) => p.id !== profile.id);
  const [contactId, setContactId] = useState<string | null>(null);
  const [conversationId, setConversationId] = useState<string | null>(null);
  const [messages, setMessages] = useState<DirectMessage[]>([]);
  const [error, setError] = useState("");
  const [text, setText] = useState("");
  const open = useRef<Open>({ contactId: null, conversationId: null });

  const firstContact = contacts[0]?.id ?? null;
  useEffect(() => {
    if (!contactId && firstContact) setContactId(firstContact);
  }, [contactId, firstContact]);

  const readConversation = useCallback(async (id: string) => {
    const { data, error: failure } = await cloud()
      .from("direct_messages")
      .select("*")
      .eq("conversation_id", id)
      .is("removed_at", null)
      .order("created_at");
    if (open.current.conversationId !== id) return;
    if (failure) setError(serviceMessage(failure));
    else setMessages((data ?? []) as DirectMessage[]);
  }, []);

  // A new contact: nothing of the previous conversation stays on screen.
  useEffect(() => {
    open.current = { contactId, conversationId: null };
    setConversationId(null);
    setMessages([]);
    setError("");
    if (!contactId) return;
    void (async () => {
      try {
        const { data, error: failure } = await cloud().rpc("open_direct_conversation", { target_user: contactId });
        if (open.current.contactId !== contactId) return;
        if (failure) {
          setError(toUserMessage(failure));
          return;
        }
        const id = String(data);
        open.current = { contactId, conversationId: id };
        setConversationId(id);
      } catch (e) {
        if (open.current.contactId === contactId) setError(toUserMessage(e));
      }
    })();
  }, [contactId]);

  useEffect(() => {
    if (!conversationId) return;
    const again = () => void readConversation(conversationId).catch((e) => setError(serviceMessage(e)));
    again();
    const timer = setInterval(again, CONVERSATION_POLL_MS);
    const channel = openChannel(`direct-${conversationId}`)
      .on(
        "postgres_changes",
        { event: "*", schema: "public", table: "direct_messages", filter: `conversation_id=eq.${conversationId}` },
        again,
      )
      .subscribe();
    return () => {
      clearInterval(timer);
      void cloud().removeChannel(channel);
    };
  }, [conversationId, readConversation]);

  async function send() {
    const body = text.trim();
    const id = conversationId;
    if (!id || !body) return;
    setText("");
    const pending: DirectMessage = { ...pendingFields(profile.id, body), conversation_id: id, read_at: null, removed_at: null };
    const stillOpen = () => open.current.conversationId === id;
    const failure = await insertWithPending(
      pending,
      setMessages,
      () => cloud().from("direct_messages").insert({ conversation_id: id, sender_id: profile.id, body }),
      stillOpen,
    );
    if (!stillOpen()) return;
    if (failure) {
      setText(body);
      setError(serviceMessage(failure));
      return;
    }
    setError("");
    await readConversation(id).catch((e) => setError(serviceMessage(e)));
  }

  const contact = contacts.find((p) => p.id === contactId) ?? null;
  const senderOf = (m: DirectMessage) => (m.sender_id === profile.id ? profile : contact);

  return (
    <div className="page messages-page">
      <header className="chat-head">
        <div>
          <span className="eyebrow">PRIVADO · SOLO DOS PARTICIPANTES</span>
          <h1>Messages</h1>
          <p>Mensajes directos y en tiempo real entre DJs verificados.</p>
        </div>
      </header>
      {error && (
        <p className="notice danger" role="alert">
          {error}
        </p>
      )}
      {contacts.length === 0 && (
        <p className="notice">
          No hay otro DJ aprobado todavía. Los mensajes privados se activarán cuando apruebes al próximo miembro.
        </p>
      )}
      <div className="messages-layout">
        <nav className="contact-list panel" aria-label="Contactos">
          {contacts.map((p) => (
            <button
              key={p.id}
              type="button"
              className={p.id === contactId ? "contact-item active" : "contact-item"}
              aria-current={p.id === contactId ? "true" : undefined}
              onClick={() => setContactId(p.id)}
            >
              <Avatar profile={p} />
              <span>
                <strong>{p.artist_name || "DJ"}</strong>
                <small>Mensaje privado</small>
              </span>
            </button>
          ))}
        </nav>
        <section className="chat-feed panel" aria-label="Conversación privada">
          {contact && (
            <div className="direct-head">
              <Avatar profile={contact} />
              <strong>{contact.artist_name || "DJ"}</strong>
              <RoleBadge role={contact.role} />
              <small>Conversación privada</small>
            </div>
          )}
          {messages.length === 0 ? (
            <EmptyPanel title="Sin mensajes todavía" body="Escribe el primer mensaje privado." />
          ) : (
            <LongList
              className="message-list"
              label="Mensajes privados"
              items={messages}
              estimateSize={76}
              itemKey={(m) => m.id}
              renderItem={(m) => (
                <article className={m.sender_id === profile.id ? "chat-message mine" : "chat-message"}>
                  <Avatar profile={senderOf(m)} />
                  <div className="chat-message-body">
                    <div className="chat-message-meta">
                      <strong>{senderOf(m)?.artist_name || "DJ"}</strong>
                      <time dateTime={m.created_at}>{messageTime(m.created_at)}</time>
                    </div>
                    <p
                      className="searchable-message"
                      title="Doble clic para abrir Search con este título"
                      onDoubleClick={() => onSearchMention(m.body)}
                    >
                      {m.body}
                    </p>
                  </div>
                </article>
              )}
            />
          )}
          <Composer
            profile={profile}
            label="Mensaje privado"
            placeholder={`Mensaje privado a ${contact?.artist_name || "DJ"}…`}
            value={text}
            disabled={!conversationId}
            onChange={setText}
            onSend={() => void send()}
          />
        </section>
      </div>
    </div>
  );
}
