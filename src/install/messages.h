// The texts of the installer's message boxes and of its questions in boxes,
// as the user reads them. Every box the flow shows takes its text from here.
#pragma once

// The home directory step.
inline constexpr const char* HOME_PATH_TOO_LONG = "The Home path can be at most 54 characters long.";
inline constexpr const char* RUNQAV_NOT_FOUND_TRY_AGAIN = "Cannot find RUNQAV.BAT in directory.  Try Again?";
inline constexpr const char* HOME_DIR_NOT_CREATED =
    "Cannot create 'HOME.DIR'.  Manual Installation REQUIRED.";

// The AUTOEXEC.BAT step: the boot drive's file cannot be had at all...
inline constexpr const char* AUTOEXEC_NOT_OPENED = " AUTOEXEC.BAT Not Found or Unable to Open.";
// ...one of the step's names stands for two host files...
inline constexpr const char* AUTOEXEC_BAT_TWINS =
    "Two files are named 'AUTOEXEC.BAT'.  Manual Installation REQUIRED.";
inline constexpr const char* AUTOEXEC_QAV_TWINS =
    "Two files are named 'AUTOEXEC.QAV'.  Manual Installation REQUIRED.";
inline constexpr const char* AUTOEXEC_OLD_TWINS =
    "Two files are named 'AUTOEXEC.OLD'.  Manual Installation REQUIRED.";
// ...a file of the step cannot be made, read or written...
inline constexpr const char* AUTOEXEC_QAV_NOT_CREATED =
    "Cannot create 'AUTOEXEC.QAV'.  Manual Installation REQUIRED.";
inline constexpr const char* AUTOEXEC_OLD_NOT_CREATED =
    "Cannot create 'AUTOEXEC.OLD'.  Manual Installation REQUIRED.";
inline constexpr const char* AUTOEXEC_NOT_READ =
    "Cannot read 'AUTOEXEC.BAT'.  Manual Installation REQUIRED.";
inline constexpr const char* AUTOEXEC_OLD_NOT_WRITTEN =
    "Cannot write 'AUTOEXEC.OLD'.  Manual Installation REQUIRED.";
inline constexpr const char* AUTOEXEC_QAV_NOT_WRITTEN =
    "Cannot write 'AUTOEXEC.QAV'.  Manual Installation REQUIRED.";
// ...or AUTOEXEC.BAT is not what the step read, or not what it wrote.
inline constexpr const char* AUTOEXEC_CHANGED_MEANWHILE =
    "AUTOEXEC.BAT changed meanwhile.  Manual Installation REQUIRED.";
inline constexpr const char* AUTOEXEC_NOT_CHANGED =
    "AUTOEXEC.BAT was NOT changed.  Manual Installation REQUIRED.";
inline constexpr const char* AUTOEXEC_NOT_CHECKED =
    "Cannot check AUTOEXEC.BAT.  Manual Installation REQUIRED.";
