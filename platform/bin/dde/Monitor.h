// `dde monitor`, the live trace of the desktop's DDE events; argv[0] is "monitor".
#pragma once

int run_monitor(int argc, char** argv);
