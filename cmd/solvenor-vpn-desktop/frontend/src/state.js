// The page's shared state: one set per page load, all in memory.

export const DIALOGS = [
  "add-connection",
  "wireguard-entry",
  "wireguard",
  "openvpn-entry",
  "openvpn",
  "connection-routes",
  "wireguard-routes",
  "resource-info",
  "runtime-update",
  "client-update",
  "remove",
  "edit",
  "error",
];

export const S = {
  caps: null, // the Capabilities record once boot has read it
  connections: [],
  selected: null, // profile id of the selected connection
  page: "resources", // resources, connection, setup, network-settings, settings, activity
  connectionTab: "resources", // resources, overview, identity, diagnostics
  settingsTab: "appearance", // appearance, auth, network, updates
  search: "",
  listPage: 0,
  activity: { events: [], warning: "", page: 0 },
  error: "",
  errorDialog: { text: "", page: 0 },
  busy: false,
  refreshing: false,
  lastRefresh: null,
  dirty: false,
  generation: 0,
  dialog: "",
  loginMethod: "native",
  removal: null, // { id, name, installed }
  checks: {}, // profile id -> last ConnectionCheck
  networkSettings: null, // { id, settings } loaded by the form
  routeEditor: null, // { record, text, follow, invalid } of the open route editor
  copied: "", // key of the copy button that copied last
  clientUpdate: null,
  runtimeUpdates: {}, // profile id -> last runtime update record
  // Filled by the views of the setup, resources, import and update flows.
  resourcesSection: "resources",
  resourceDirectories: {},
  resourceGeneration: 0,
  routeSequence: 0,
  routes: { loading: false, snapshot: null, lookup: "", filter: "", error: "" },
  resourceOpening: null,
  resourceInfo: null,
  resourceChannel: null,
  enrollmentView: null,
  setupStep: 0,
  wireguardDraft: null,
  openvpnDraft: null,
};

export const unlocked = () => S.caps?.unlocked === true;

export const selectedConnection = () =>
  S.connections.find((c) => c?.profile?.id === S.selected) ?? null;

// Extension points for the views and controllers that plug into the shell.
// Each default does nothing, so the shell runs on its own.
export const hooks = {
  pages: {}, // page name -> () => markup
  dialogs: {}, // dialog name -> () => markup
  connectionResources: null, // (connection) => markup of a native resources tab
  runtimeCard: null, // (connection) => markup of the engine-component card
  loadResources: () => {},
  afterRefresh: () => {}, // starts the resource loader when needed
  openSetup: () => {
    S.page = "setup";
  },
  cancelInvitationChecker: () => {},
  cancelAutoConnect: () => {},
  invitationTick: () => {},
  invitationCheckWanted: () => false,
  invitationCheckInFlight: () => false,
  autoConnectTick: () => {},
  clientUpdateSchedulerTick: () => {},
  clearViewsOnLock: () => {},
};
