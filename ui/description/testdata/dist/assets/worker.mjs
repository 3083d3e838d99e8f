export const fixtureWorker = () => "worker";
