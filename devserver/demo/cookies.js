// A consent banner as news sites show it: it stays until a choice is made, and the choice is
// kept in a lasting cookie, so a second visit shows no banner.
"use strict";

const banner = document.querySelector("[data-consent]");
const cookieName = banner.dataset.consent;
const chosen = () => document.cookie.split("; ").some((c) => c.startsWith(`${cookieName}=`));

function remember(value, message) {
  document.cookie = `${cookieName}=${value}; max-age=31536000; path=/demo; SameSite=Lax`;
  banner.hidden = true;
  const toast = document.getElementById("aviso");
  toast.textContent = message;
  toast.hidden = false;
  setTimeout(() => { toast.hidden = true; }, 4000);
}

banner.hidden = chosen();
banner.querySelector("[data-accept]").addEventListener("click", () => remember("todas", "Has aceptado todas las cookies."));
banner.querySelector("[data-reject]").addEventListener("click", () => remember("necesarias", "Solo usaremos las cookies necesarias."));
document.getElementById("olvidar").addEventListener("click", (e) => {
  e.preventDefault();
  document.cookie = `${cookieName}=; max-age=0; path=/demo`;
  location.reload();
});
