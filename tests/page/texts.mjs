// The longest texts the launcher and its servers put on the page, worded as
// the launcher words them: transport errors with quoted addresses, the
// account service's longest sentences (cut at 200 characters and an
// ellipsis, as the launcher cuts them), and a folder whose last name has the
// 255 characters a file system allows, with no place to break a line.

// A folder name of 255 characters without a blank.
export const LONG_NAME = "Ostrevan_Library_".repeat(16).slice(0, 255);
export const LONG_ROOT = `/home/mirela.vukasinovic/${LONG_NAME}`;

// The largest account name: 20 of the widest characters.
export const WIDEST_NAME = "W".repeat(20);

const cut = (text) => text.slice(0, 200) + "\u2026";

const BAN_REASON =
  "Repeated use of a third-party program that reads the memory of the game client to show hidden " +
  "resources on the map, reported by several players of the northern realm and confirmed by the moderators " +
  "after review of the logs.";

export const ERRORS = {
  // The update server's record, over a connection that never opened.
  updateServerDown:
    'The update server cannot be reached: patcher GET /v1/channels/test: Get "https://updates.ostrevan.test:9444/v1/channels/test": ' +
    "Failed to connect to updates.ostrevan.test port 9444 after 30002 ms: Couldn't connect to server",
  // A certificate nobody here vouches for.
  updateServerTLS:
    'The update server cannot be reached: patcher GET /v1/channels/live: Get "https://127.0.0.1:9444/v1/channels/live": ' +
    "SSL certificate problem: self-signed certificate in certificate chain",
  // A sign-in redirected elsewhere.
  accountRedirect:
    'the account service cannot be reached: Post "https://accounts.ostrevan.test:9444/v1/auth/login": ' +
    "a 307 redirect to another origin refused: the request body is not sent there",
  // A proxy's error page: one word of 170 characters.
  accountHTML: "the account service answered " + cut("502 Bad Gateway: <html> <body>" + "x".repeat(500)),
  banned: "This account is banned: " + cut(BAN_REASON),
  emailTaken: "A Ostrevan account already uses this e-mail: sign in to it to link this login.",
  moveIntoItself: `Live cannot be moved into itself or around itself: choose a folder outside ${LONG_ROOT}/_live_`,
  busyFolder: `${LONG_ROOT}/_test_ is being updated by another launcher`,
  selfUpdate:
    'no launcher published: patcher GET /v1/channels/live: Get "https://updates.ostrevan.test:9444/v1/channels/live": ' +
    "Failed to connect to updates.ostrevan.test port 9444 after 30002 ms: Couldn't connect to server",
  install: `folder permissions: open ${LONG_ROOT}/_live_: Permission denied`,
};

// What an external login may call itself: an e-mail address of 254 characters.
export const LONG_IDENTITY = `mirela.vukasinovic.${"of.the.northern.marches.".repeat(9)}`.slice(0, 240) + "@gmail.com";

// The widest progress line an update can show.
export const LONG_PROGRESS = {
  file: "data/world.pak", done: 999_900_000, total: 99_990_000_000, files: 31198, of: 31200, speed: 999_900_000,
  left: "about 9999 h 59 min",
};
