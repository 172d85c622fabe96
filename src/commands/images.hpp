#pragma once

#include "app/registry.hpp"

// What the plan editor may pick for a server-image source: the machines of a
// libvirt host, the volumes of an LVM host, the instances of an OpenStack project.
namespace commands::images {

asio::awaitable<run::Outcome> sync_list_machines(run::App& app, run::Args args);

}  // namespace commands::images
