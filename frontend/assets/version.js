// The front end's version, shown in the header and sent as the link's app_version.
export const VERSION = "0.5.1";
