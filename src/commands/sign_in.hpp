#pragma once

#include "app/registry.hpp"

// Cloud-drive sign-in for OneDrive, SharePoint and Google Drive connections.
namespace commands::sign_in {

asio::awaitable<run::Outcome> sync_sign_in(run::App& app, run::Args args);

}  // namespace commands::sign_in
