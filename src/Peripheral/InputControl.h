// Keys, call buttons and inputs: the keyboard thread.
#pragma once

int StartKeyBoardThread();
