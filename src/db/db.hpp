#pragma once
// The database component's public header.
#include "db/connection.hpp"
#include "db/database.hpp"
#include "db/error.hpp"
#include "db/kvp.hpp"
#include "db/migrations.hpp"
#include "db/pool.hpp"
