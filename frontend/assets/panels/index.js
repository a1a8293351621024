// The panels of the main page, in display order. Each module exports
// `{ id, title, mount(section, dorv) }`; add a line here for a new panel.
import * as about from "./about.js";
import * as brand from "./brand.js";
import * as commands from "./commands.js";
import * as detector from "./detector.js";
import * as device from "./device.js";
import * as link from "./link.js";
import * as localModel from "./local_model.js";
import * as mcp from "./mcp.js";
import * as models from "./models.js";
import * as recording from "./recording.js";
import * as secrets from "./secrets.js";
import * as tray from "./tray.js";
import * as uploads from "./uploads.js";
import * as transcription from "./transcription.js";

export const panels = [about, device, link, recording, detector, uploads, models, localModel, transcription, mcp, secrets, tray, commands, brand];
