import { Avatar } from "../../components/ui/avatar";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { avatarColour, initialsOf, showableAvatar } from "../model/overview";

// The user's picture, wherever the window shows the account: the avatar when the page may show
// it, else initials on the e-mail's colour, else (signed out) a generic user icon.
export function AccountAvatar({ email, avatar, className }: { email: string; avatar: string; className?: string }) {
  const { t } = usePreferences();
  return (
    <Avatar
      src={showableAvatar(avatar) ? avatar : null}
      initials={email ? initialsOf(email) : ""}
      colour={avatarColour(email)}
      label={t("用户头像")}
      className={className}
    />
  );
}
