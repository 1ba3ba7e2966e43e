# The checks of docs/WINDOWS.md that a hosted Windows runner can make without a person: install the
# NSIS build silently, start it, and see that the WebView2 runtime took the web view up (its user
# data folder fills, its processes run, the program stays up), that a second start leaves one copy,
# and that uninstalling keeps the user's data. Not yet run: no runner has executed this script.
param([Parameter(Mandatory = $true)][string]$Installer)
$ErrorActionPreference = 'Stop'

function Wait-For([scriptblock]$Condition, [string]$What, [int]$Seconds = 60) {
  $deadline = (Get-Date).AddSeconds($Seconds)
  while ((Get-Date) -lt $deadline) {
    if (& $Condition) { return }
    Start-Sleep -Milliseconds 250
  }
  throw "timed out waiting for: $What"
}

$product = 'Lumaro Calendar'
$data = Join-Path $env:APPDATA 'app.lumaro.calendar'
$program = Join-Path $env:LOCALAPPDATA "Programs\$product\lumaro-calendar.exe"

Start-Process -FilePath $Installer -ArgumentList '/S' -Wait
if (-not (Test-Path $program)) { throw "the installer did not install $program" }

$first = Start-Process -FilePath $program -PassThru
Wait-For { Test-Path (Join-Path $data 'webview') } 'the WebView2 user data folder'
Wait-For { Get-Process msedgewebview2 -ErrorAction SilentlyContinue } 'the WebView2 runtime processes'
Wait-For { Test-Path (Join-Path $data 'settings.json') } 'settings.json'
if ($first.HasExited) { throw "the program ended with status $($first.ExitCode)" }

$second = Start-Process -FilePath $program -PassThru -Wait
if ($second.ExitCode -ne 0) { throw "a second start ended with status $($second.ExitCode), not 0" }
$copies = @(Get-Process lumaro-calendar -ErrorAction SilentlyContinue).Count
if ($copies -ne 1) { throw "$copies copies run after a second start" }

Stop-Process -Id $first.Id
$uninstaller = Join-Path (Split-Path $program) 'uninstall.exe'
Start-Process -FilePath $uninstaller -ArgumentList '/S' -Wait
Wait-For { -not (Test-Path $program) } 'the program to be removed'
if (-not (Test-Path $data)) { throw "uninstalling removed the user's data" }
Write-Output 'windows checks: ok'
