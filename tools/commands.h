// tools/commands.h: the tool's subcommands; each takes the arguments after its name.
#pragma once

int infoCommand(int argc, char** argv);
int hashCommand(int argc, char** argv);
int encryptCommand(int argc, char** argv);
int decryptCommand(int argc, char** argv);
int signCommand(int argc, char** argv);
int verifyCommand(int argc, char** argv);
int keysCommand(int argc, char** argv);
int keygenCommand(int argc, char** argv);
int benchCommand(int argc, char** argv);
int demoCommand(int argc, char** argv);
