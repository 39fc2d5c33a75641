/* Resource and command ids of the Ferret server. Seen by ferretsv.rc: #define constants only. */
#pragma once

#define IDI_FERRETSV 1
#define IDM_FERRETSV 3

/* Menu commands */
#define IDM_ABOUT 20
