#pragma once

// How bex and bex-installer meet on the system bus. bex-installer owns the
// name (the bus lets only root own it) and serves the interface at the path;
// polkit's action decides who may have an update installed as root.
inline constexpr char installerBusName[] = "org.bex.korva.Installer";
inline constexpr char installerObjectPath[] = "/org/bex/korva/Installer";
inline constexpr char installerInterface[] = "org.bex.korva.Installer";
inline constexpr char installerActionId[] = "org.bex.korva.install-update";

// The errors of a request that ran nothing.
// The component, its signature or the install directory did not pass a check.
inline constexpr char installerRefused[] = "org.bex.korva.Installer.Error.Refused";
// polkit said no (a wrong password, a rule), or could not be asked.
inline constexpr char installerNotAuthorized[] = "org.bex.korva.Installer.Error.NotAuthorized";
// The person dismissed the password prompt.
inline constexpr char installerDismissed[] = "org.bex.korva.Installer.Error.Dismissed";
// No authentication agent could show a password prompt to the caller.
inline constexpr char installerNoAgent[] = "org.bex.korva.Installer.Error.NoAgent";
// The version is installed already (another user's update installed it): there
// is nothing to do, and the version kept for a rollback stays as it is.
inline constexpr char installerAlreadyInstalled[] = "org.bex.korva.Installer.Error.AlreadyInstalled";
// This user has an update waiting for authorization or running already, or
// too many users have.
inline constexpr char installerBusy[] = "org.bex.korva.Installer.Error.Busy";
// No update of this caller's may be rolled back now.
inline constexpr char installerNothingToRollBack[] = "org.bex.korva.Installer.Error.NothingToRollBack";
