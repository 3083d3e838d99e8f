import type { Client } from "../stores/connection";
import { ConnectionCard } from "./ConnectionCard";
import { RouteCapsule } from "./RouteCapsule";

export interface HomePageProps {
  client: Client;
  refreshingRoutes: boolean;
  pickerOpen: boolean;
  onPickerOpenChange: (open: boolean) => void;
  noPlan: boolean;
  onPlans: () => void;
}

// The home page: the connect card and, under it, the capsule with the line picker.
export function HomePage({ client, refreshingRoutes, pickerOpen, onPickerOpenChange, noPlan, onPlans }: HomePageProps) {
  return (
    <div className="home-page mx-auto flex w-full max-w-[560px] flex-col items-center gap-4 pt-4" data-testid="home-page">
      <ConnectionCard client={client} refreshingRoutes={refreshingRoutes} />
      <RouteCapsule client={client} open={pickerOpen} onOpenChange={onPickerOpenChange} noPlan={noPlan} onPlans={onPlans} />
    </div>
  );
}
