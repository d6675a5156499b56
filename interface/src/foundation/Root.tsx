// Decides what fills the window: the boot screen, sign-in, the account status, or the shell.
// The update prompt sits above all of them.
import { useCallback, useEffect, useRef, useState } from "react";
import type { Session } from "@supabase/supabase-js";
import { UpdatePrompt } from "../update/UpdatePrompt";
import { AccountStatus } from "./AccountStatus";
import { BootScreen } from "./BootScreen";
import { cloud } from "./cloud";
import { passesEntryRule, type Profile } from "./profile";
import { AppShell } from "./shell/AppShell";
import { SignIn } from "./SignIn";

// While a member waits for admission the account is read this often.
export const admissionPollMs = 3000;

export type Account = {
  session: Session | null;
  profile: Profile | null;
  loading: boolean;
  refreshProfile: () => Promise<void>;
};

export function useAccount(): Account {
  const [session, setSession] = useState<Session | null>(null);
  const [profile, setProfile] = useState<Profile | null>(null);
  const [loading, setLoading] = useState(true);
  const started = useRef(0);
  const applied = useRef(0);

  const refreshProfile = useCallback(async () => {
    // An answer older than the one already shown is dropped, so it cannot undo a newer one.
    const load = ++started.current;
    let current: Session | null = null;
    try {
      current = (await cloud().auth.getSession()).data.session;
    } catch {
      current = null;
    }
    let row: Profile | null = null;
    if (current) {
      try {
        // The member's own row, private columns included.
        const { data, error } = await cloud().rpc("get_my_profile");
        const rows = error ? [] : ((Array.isArray(data) ? data : [data]) as Array<Profile | null>);
        row = rows.find((p) => p?.id === current?.user.id) ?? null;
      } catch {
        row = null;
      }
    }
    if (load < applied.current) return;
    applied.current = load;
    // Session and profile change together, so a member signing in never glimpses the
    // account-status screen before the profile arrives.
    setSession(current);
    setProfile(row);
    setLoading(false);
  }, []);

  useEffect(() => {
    void refreshProfile();
    const { data } = cloud().auth.onAuthStateChange(() => {
      setTimeout(() => void refreshProfile(), 0);
    });
    return () => data.subscription.unsubscribe();
  }, [refreshProfile]);

  const waiting = session !== null && !passesEntryRule(profile);
  useEffect(() => {
    if (!waiting) return;
    const timer = setInterval(() => void refreshProfile(), admissionPollMs);
    return () => clearInterval(timer);
  }, [waiting, refreshProfile]);

  return { session, profile, loading, refreshProfile };
}

export function Root() {
  const { session, profile, loading, refreshProfile } = useAccount();
  let screen;
  if (loading) screen = <BootScreen />;
  else if (!session) screen = <SignIn />;
  else if (!profile || !passesEntryRule(profile)) screen = <AccountStatus profile={profile} />;
  else screen = <AppShell session={session} profile={profile} refreshProfile={refreshProfile} />;
  return (
    <>
      {screen}
      <UpdatePrompt />
    </>
  );
}
