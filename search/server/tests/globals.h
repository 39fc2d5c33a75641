// What the server's unit tests share: the messages ErrorMsg was asked to show.
#pragma once

#include <gtest/gtest.h>

#include "ferretsv.h"

#include <vector>

std::vector<WORD>& ShownMessages();
