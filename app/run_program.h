#pragma once

// Opens the window, loads map.png from the current directory and runs passes until Escape is held
// or the window is asked to close. Returns the process exit code.
int RunProgram();
