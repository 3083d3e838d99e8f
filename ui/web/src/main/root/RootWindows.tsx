// What the root mounts besides its pages: the workers that run whether or not someone is signed
// in (the tray, the update check), and the dialogs over the window (the notices centre, the
// toolbar's recharge).
import { Fragment } from "react";
import { dispatchPageEvent, PAGE_EVENTS } from "../../bridge/events";
import type { Brand } from "../model/accountRules";
import type { Client } from "../stores/connection";
import { NoticesDialog } from "../notices/NoticesDialog";
import type { useNotices } from "../notices/useNotices";
import { RechargeDialog } from "../plans/RechargeDialog";
import { TraySync } from "../shell/TraySync";
import { UpdateDialog } from "../shell/UpdateDialog";

// The key keeps them mounted when the layout changes around them (at start and at every sign-in
// and sign-out).
export function workers(brand: Brand, client: Client, onPage: (key: string) => void) {
  return (
    <Fragment key="workers">
      <TraySync brand={brand} client={client} onPage={onPage} />
      <UpdateDialog logo={brand.logo} name={brand.name} />
    </Fragment>
  );
}

export function RootDialogs(props: { notices: ReturnType<typeof useNotices>; email: string; recharging: boolean; onRechargeClose(): void }) {
  const { notices } = props;
  return (
    <>
      <NoticesDialog
        notices={notices.items}
        noticeId={notices.dialog.noticeId}
        open={notices.dialog.open}
        onClose={notices.close}
        email={props.email}
        onRead={notices.markRead}
      />
      <RechargeDialog open={props.recharging} onClose={props.onRechargeClose} onPaid={() => dispatchPageEvent(PAGE_EVENTS.accountRefresh)} />
    </>
  );
}
