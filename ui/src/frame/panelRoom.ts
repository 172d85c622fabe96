/** The CSS variable through which the transfer panel tells the main area how much room to leave free at its bottom. */
export const PANEL_ROOM_VARIABLE = '--kel-transfer-panel-room';
