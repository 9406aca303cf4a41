<#
.SYNOPSIS
  Installs the auxiliary diagnostic programs of RadadUV: smartmontools (smartctl) and, with
  -InstallClamAV, ClamAV (clamscan), in the folders where the agent looks for them:
    C:\Program Files\smartmontools\bin\smartctl.exe
    C:\Program Files\ClamAV\clamscan.exe

.DESCRIPTION
  Runs elevated. Each program is tried from these sources, in order, until it is in place:
    1. winget (the Windows Package Manager; it checks each installer against the hash of its
       manifest),
    2. Chocolatey, when it is installed (its packages carry checksums too),
    3. the publisher's own installer downloaded over HTTPS. A download runs only when it is
       verified: ClamAV's MSI by a valid Authenticode signature of Cisco, or either file by the
       SHA-256 given with -SmartmontoolsSha256 / -ClamAVSha256. Unverified files are deleted.
  A program that is already installed is left alone. A log of the run is kept in
  %ProgramData%\RadadUV\install_tools.log.

  Exit code: 0 when every requested program is in place, 1 otherwise.

.EXAMPLE
  powershell -ExecutionPolicy Bypass -File install_tools.ps1 -InstallClamAV
#>
[CmdletBinding()]
param(
    [switch]$InstallClamAV,
    [string]$SmartmontoolsSha256 = '',
    [string]$ClamAVSha256 = ''
)

Set-StrictMode -Version 2.0
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'

$SmartmontoolsVersion = '7.4'
$ClamAVVersion = '1.4.1'

$Programs = @{
    smartmontools = @{
        Label      = 'smartmontools'
        Exe        = 'smartctl.exe'
        Paths      = @(
            (Join-Path $env:ProgramFiles 'smartmontools\bin\smartctl.exe'),
            'C:\Program Files\smartmontools\bin\smartctl.exe',
            'C:\Program Files (x86)\smartmontools\bin\smartctl.exe')
        WingetId   = 'smartmontools.smartmontools'
        ChocoId    = 'smartmontools'
        Url        = "https://downloads.sourceforge.net/project/smartmontools/smartmontools/$SmartmontoolsVersion/smartmontools-$SmartmontoolsVersion-1.win32-setup.exe"
        File       = "smartmontools-$SmartmontoolsVersion-1.win32-setup.exe"
        Sha256     = $SmartmontoolsSha256
        Signer     = ''   # not Authenticode-signed by its publisher: only a given hash verifies it
        Kind       = 'nsis'
    }
    clamav = @{
        Label      = 'ClamAV'
        Exe        = 'clamscan.exe'
        Paths      = @(
            (Join-Path $env:ProgramFiles 'ClamAV\clamscan.exe'),
            'C:\Program Files\ClamAV\clamscan.exe',
            'C:\Program Files (x86)\ClamAV\clamscan.exe')
        WingetId   = 'Cisco.ClamAV'
        ChocoId    = 'clamav'
        Url        = "https://www.clamav.net/downloads/production/clamav-$ClamAVVersion.win.x64.msi"
        File       = "clamav-$ClamAVVersion.win.x64.msi"
        Sha256     = $ClamAVSha256
        Signer     = 'Cisco'
        Kind       = 'msi'
    }
}

function Write-Step([string]$Text) { Write-Host "==> $Text" }

function Find-Program($Program) {
    foreach ($p in $Program.Paths) {
        if ($p -and (Test-Path -LiteralPath $p -PathType Leaf)) { return $p }
    }
    return $null
}

function Test-Administrator {
    $id = [Security.Principal.WindowsIdentity]::GetCurrent()
    $principal = New-Object Security.Principal.WindowsPrincipal($id)
    return $principal.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)
}

function Invoke-Native([string]$FilePath, [string[]]$Arguments) {
    # Start-Process keeps quoting of paths with blanks right and gives the real exit code.
    $start = @{ FilePath = $FilePath; Wait = $true; PassThru = $true; NoNewWindow = $true }
    if ($Arguments -and $Arguments.Count -gt 0) { $start.ArgumentList = $Arguments }
    $p = Start-Process @start
    return $p.ExitCode
}

function Install-WithWinget($Program) {
    $winget = Get-Command winget.exe -ErrorAction SilentlyContinue
    if (-not $winget) { Write-Step 'winget no disponible'; return }
    Write-Step "winget install $($Program.WingetId)"
    $code = Invoke-Native $winget.Source @('install', '--id', $Program.WingetId, '--exact',
        '--source', 'winget', '--silent', '--accept-package-agreements',
        '--accept-source-agreements')
    Write-Step "winget termino con codigo $code"
}

function Install-WithChocolatey($Program) {
    $choco = Get-Command choco.exe -ErrorAction SilentlyContinue
    if (-not $choco) { Write-Step 'Chocolatey no disponible'; return }
    Write-Step "choco install $($Program.ChocoId)"
    $code = Invoke-Native $choco.Source @('install', $Program.ChocoId, '-y', '--no-progress')
    Write-Step "choco termino con codigo $code"
}

function Test-Download($Program, [string]$Path) {
    $expected = ($Program.Sha256 -replace '\s', '').ToUpperInvariant()
    if ($expected) {
        $actual = (Get-FileHash -LiteralPath $Path -Algorithm SHA256).Hash.ToUpperInvariant()
        if ($actual -eq $expected) { return $true }
        Write-Step "SHA-256 no coincide: $actual"
        return $false
    }
    if ($Program.Signer) {
        $sig = Get-AuthenticodeSignature -LiteralPath $Path
        if ($sig.Status -eq 'Valid' -and $sig.SignerCertificate -and
            $sig.SignerCertificate.Subject -match [regex]::Escape($Program.Signer)) {
            return $true
        }
        Write-Step "Firma no valida ($($sig.Status))"
        return $false
    }
    Write-Step "Sin hash para verificar la descarga (usa -$($Program.Label)Sha256)"
    return $false
}

function Install-FromPublisher($Program) {
    if (-not $Program.Sha256 -and -not $Program.Signer) {
        Write-Step "Descarga directa de $($Program.Label) omitida: no hay forma de verificarla"
        return
    }
    [Net.ServicePointManager]::SecurityProtocol =
        [Net.ServicePointManager]::SecurityProtocol -bor [Net.SecurityProtocolType]::Tls12
    $dir = Join-Path ([IO.Path]::GetTempPath()) ('radaduv-tools-' + [guid]::NewGuid().ToString('N'))
    New-Item -ItemType Directory -Path $dir -Force | Out-Null
    $file = Join-Path $dir $Program.File
    try {
        Write-Step "Descargando $($Program.Url)"
        Invoke-WebRequest -Uri $Program.Url -OutFile $file -UseBasicParsing
        if (-not (Test-Download $Program $file)) { return }
        if ($Program.Kind -eq 'msi') {
            $code = Invoke-Native "$env:SystemRoot\System32\msiexec.exe" @('/i', "`"$file`"", '/qn', '/norestart')
        } else {
            $code = Invoke-Native $file @('/S')
        }
        Write-Step "Instalador termino con codigo $code"
    } finally {
        Remove-Item -LiteralPath $dir -Recurse -Force -ErrorAction SilentlyContinue
    }
}

function Install-Program($Program) {
    $found = Find-Program $Program
    if ($found) { Write-Step "$($Program.Label) ya instalado: $found"; return $true }
    foreach ($source in @('Install-WithWinget', 'Install-WithChocolatey', 'Install-FromPublisher')) {
        try {
            & $source $Program
        } catch {
            Write-Step "$source fallo: $($_.Exception.Message)"
        }
        $found = Find-Program $Program
        if ($found) { Write-Step "$($Program.Label) instalado: $found"; return $true }
    }
    Write-Step "No se pudo instalar $($Program.Label)"
    return $false
}

function Initialize-ClamAV {
    # clamscan needs a configuration and a signature database before its first scan.
    $root = Split-Path -Parent (Find-Program $Programs.clamav)
    foreach ($name in @('freshclam.conf', 'clamd.conf')) {
        $conf = Join-Path $root $name
        $sample = Join-Path $root "conf_examples\$name.sample"
        if (-not (Test-Path -LiteralPath $conf) -and (Test-Path -LiteralPath $sample)) {
            # The samples refuse to run until their "Example" line is removed.
            Get-Content -LiteralPath $sample | Where-Object { $_ -notmatch '^\s*Example\s*$' } |
                Set-Content -LiteralPath $conf -Encoding ASCII
        }
    }
    New-Item -ItemType Directory -Path (Join-Path $root 'database') -Force | Out-Null
    $freshclam = Join-Path $root 'freshclam.exe'
    if (Test-Path -LiteralPath $freshclam) {
        Write-Step 'Descargando firmas de ClamAV (freshclam)'
        try {
            $code = Invoke-Native $freshclam @()
            if ($code -ne 0) { Write-Step "freshclam termino con codigo $code (reintenta mas tarde)" }
        } catch {
            Write-Step "freshclam fallo: $($_.Exception.Message)"
        }
    }
}

$logDir = Join-Path $env:ProgramData 'RadadUV'
$transcript = $false
try {
    New-Item -ItemType Directory -Path $logDir -Force | Out-Null
    Start-Transcript -Path (Join-Path $logDir 'install_tools.log') -Append | Out-Null
    $transcript = $true
} catch { }

$ok = $true
try {
    if (-not (Test-Administrator)) {
        Write-Step 'Se requieren permisos de administrador'
        $ok = $false
    } else {
        if (-not (Install-Program $Programs.smartmontools)) { $ok = $false }
        if ($InstallClamAV) {
            if (Install-Program $Programs.clamav) { Initialize-ClamAV } else { $ok = $false }
        }
    }
} catch {
    Write-Step "Error: $($_.Exception.Message)"
    $ok = $false
} finally {
    if ($transcript) { Stop-Transcript | Out-Null }
}

if ($ok) { exit 0 } else { exit 1 }
