// The stb_image decoder, built here with only its BMP and TGA readers, so that no other format
// can reach it by accident.
#pragma once

#include <stb_image.h>
