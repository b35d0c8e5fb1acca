; The per-user installer of Broval Quillet, built on Linux with makensis (the "installer" target of
; the Windows build):
;   makensis -DVERSION=2.4.9 -DBUILD=67 -DEXE=quillet.exe -DICON=broval_edit_icon.ico
;            -DOUTFILE=setup.exe installer.nsi
; It installs for the user who runs it, without administrator rights: the program and its icon in
; the user's own programs folder, a start at log-on (the Run key) and an uninstaller registered
; with the system. The hosts-file entry alone needs administrator rights: the program's own
; command adds it (and the uninstaller's removes it), started elevated. The first start after the
; installation passes --install-done. "/S" installs and uninstalls without asking anything.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestSupportedOS all

!include LogicLib.nsh
!include WinMessages.nsh
!ifndef ENDSESSION_CLOSEAPP
!define ENDSESSION_CLOSEAPP 0x00000001
!endif

!define APP "Broval Quillet"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\BrovalQuillet"
; The tray window's class and title, which the running program's window has.
!define TRAY_WINDOW "Broval Quillet"

Name "${APP}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP}"
Icon "${ICON}"
UninstallIcon "${ICON}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.${BUILD}"
VIAddVersionKey ProductName "${APP}"
VIAddVersionKey CompanyName "Broval"
VIAddVersionKey FileDescription "${APP} installer"
VIAddVersionKey FileVersion "${VERSION}.${BUILD}"
VIAddVersionKey ProductVersion "${VERSION}.${BUILD}"
VIAddVersionKey LegalCopyright "Broval"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Stops a running copy the way the system does before it replaces a program's files: the end of
; its session, which stops the service cleanly (edited files stay recorded for the next start),
; then waits up to 30 s for its window to go.
!macro STOP_RUNNING un
Function ${un}StopRunning
  FindWindow $0 "${TRAY_WINDOW}" "${TRAY_WINDOW}"
  ${If} $0 = 0
    Return
  ${EndIf}
  DetailPrint "Stopping the running ${APP}"
  SendMessage $0 ${WM_QUERYENDSESSION} 0 ${ENDSESSION_CLOSEAPP} $1 /TIMEOUT=10000
  SendMessage $0 ${WM_ENDSESSION} 1 ${ENDSESSION_CLOSEAPP} $1 /TIMEOUT=30000
  StrCpy $2 0
  ${Do}
    FindWindow $0 "${TRAY_WINDOW}" "${TRAY_WINDOW}"
    ${If} $0 = 0
    ${OrIf} $2 >= 300
      ${Break}
    ${EndIf}
    Sleep 100
    IntOp $2 $2 + 1
  ${Loop}
  ; The window goes before the process ends.
  Sleep 1000
FunctionEnd
!macroend
!insertmacro STOP_RUNNING ""
!insertmacro STOP_RUNNING "un."

Section "${APP}"
  Call StopRunning
  SetOutPath "$INSTDIR"
  File "/oname=quillet.exe" "${EXE}"
  SetOutPath "$INSTDIR\media\images\icons"
  File "/oname=broval_edit_icon.ico" "${ICON}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  WriteRegStr HKCU "${RUN_KEY}" "${APP}" '"$INSTDIR\quillet.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}.${BUILD}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Broval"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\quillet.exe",0'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1

  ; The web page reaches the service by its own host name: the hosts file maps it to this
  ; machine. Only that command runs with administrator rights.
  DetailPrint "Adding the local host name to the hosts file"
  ExecShellWait "runas" "$INSTDIR\quillet.exe" "--add_quillet_hosts" SW_HIDE

  ; The first start, from the program's folder.
  SetOutPath "$INSTDIR"
  Exec '"$INSTDIR\quillet.exe" --install-done'
SectionEnd

Section "Uninstall"
  Call un.StopRunning
  DetailPrint "Removing the local host name from the hosts file"
  ExecShellWait "runas" "$INSTDIR\quillet.exe" "--rm_quillet_hosts" SW_HIDE
  DeleteRegValue HKCU "${RUN_KEY}" "${APP}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "$INSTDIR\quillet.exe"
  Delete "$INSTDIR\media\images\icons\broval_edit_icon.ico"
  RMDir "$INSTDIR\media\images\icons"
  RMDir "$INSTDIR\media\images"
  RMDir "$INSTDIR\media"
  Delete "$INSTDIR\uninstall.exe"
  ; The user's own data (settings, logs, edited files not yet uploaded) stays in
  ; %LOCALAPPDATA%\BrovalQuillet.
  RMDir "$INSTDIR"
SectionEnd
