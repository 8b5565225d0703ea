// tools/commands.h: the tool's subcommands; each takes the arguments after its name.
#pragma once

int infoCommand(int argc, char** argv);
int hashCommand(int argc, char** argv);
