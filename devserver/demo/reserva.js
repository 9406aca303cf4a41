// The booking form: destination suggestions as the user types (arrow keys and Enter pick one),
// a calendar for the outward and return days, and a search that shows made-up offers.
"use strict";

const CITIES = [
  ["Madrid", "España"], ["Málaga", "España"], ["Barcelona", "España"], ["Bilbao", "España"],
  ["Sevilla", "España"], ["Valencia", "España"], ["Palma de Mallorca", "España"],
  ["Santiago de Compostela", "España"], ["Lisboa", "Portugal"], ["Oporto", "Portugal"],
  ["París", "Francia"], ["Roma", "Italia"], ["Milán", "Italia"], ["Londres", "Reino Unido"],
  ["Berlín", "Alemania"], ["Ámsterdam", "Países Bajos"], ["Marrakech", "Marruecos"],
  ["Nueva York", "Estados Unidos"], ["México", "México"], ["Buenos Aires", "Argentina"],
];
const MONTHS = ["enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto",
  "septiembre", "octubre", "noviembre", "diciembre"];
const DAYS = ["domingo", "lunes", "martes", "miércoles", "jueves", "viernes", "sábado"];

const $ = (id) => document.getElementById(id);
const fold = (s) => s.normalize("NFD").replace(/[\u0300-\u036f]/g, "").toLowerCase();

// ---- Destination suggestions ------------------------------------------------------------
const destino = $("destino");
const lista = $("destino-lista");
let active = -1;

function matches(text) {
  const q = fold(text.trim());
  if (!q) return [];
  return CITIES.filter(([city]) => fold(city).split(/\s+/).some((w) => w.startsWith(q)) ||
                                   fold(city).startsWith(q)).slice(0, 6);
}

function showSuggestions() {
  const found = matches(destino.value);
  lista.replaceChildren();
  active = -1;
  if (!destino.value.trim()) return hideSuggestions();
  if (!found.length) {
    const li = document.createElement("li");
    li.className = "none";
    li.textContent = "Sin resultados";
    lista.append(li);
  }
  found.forEach(([city, country], i) => {
    const li = document.createElement("li");
    li.id = `sugerencia-${i}`;
    li.setAttribute("role", "option");
    li.setAttribute("aria-selected", "false");
    li.dataset.city = city;
    const name = document.createElement("span");
    name.textContent = city;
    const where = document.createElement("small");
    where.textContent = country;
    li.append(name, where);
    // mousedown, not click: the field's blur would close the list first.
    li.addEventListener("mousedown", (e) => { e.preventDefault(); pick(city); });
    lista.append(li);
  });
  lista.hidden = false;
  destino.setAttribute("aria-expanded", "true");
}

function hideSuggestions() {
  lista.hidden = true;
  active = -1;
  destino.setAttribute("aria-expanded", "false");
  destino.removeAttribute("aria-activedescendant");
}

function highlight(i) {
  const options = [...lista.querySelectorAll("[role=option]")];
  if (!options.length) return;
  active = (i + options.length) % options.length;
  options.forEach((o, k) => o.setAttribute("aria-selected", String(k === active)));
  destino.setAttribute("aria-activedescendant", options[active].id);
}

function pick(city) {
  destino.value = city;
  hideSuggestions();
  $("error").textContent = "";
}

destino.addEventListener("input", showSuggestions);
destino.addEventListener("blur", () => setTimeout(hideSuggestions, 100));
destino.addEventListener("keydown", (e) => {
  if (e.key === "ArrowDown" || e.key === "ArrowUp") {
    if (lista.hidden) showSuggestions();
    highlight(active + (e.key === "ArrowDown" ? 1 : -1));
    e.preventDefault();
  } else if (e.key === "Enter" && !lista.hidden && active >= 0) {
    pick(lista.querySelectorAll("[role=option]")[active].dataset.city);
    e.preventDefault();  // picking is not searching
  } else if (e.key === "Escape") {
    hideSuggestions();
  }
});

// ---- Calendar -----------------------------------------------------------------------------
const fechas = $("fechas");
const calendario = $("calendario");
const today = new Date();
today.setHours(0, 0, 0, 0);
let shown = new Date(today.getFullYear(), today.getMonth(), 1);
let start = null;
let end = null;

const iso = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
const longDate = (d) => `${DAYS[d.getDay()]}, ${d.getDate()} de ${MONTHS[d.getMonth()]} de ${d.getFullYear()}`;
const shortDate = (d) => `${d.getDate()} ${MONTHS[d.getMonth()].slice(0, 3)} ${d.getFullYear()}`;

function drawMonth() {
  $("mes-titulo").textContent = `${MONTHS[shown.getMonth()]} ${shown.getFullYear()}`;
  const grid = $("dias");
  grid.replaceChildren();
  for (const d of ["lu", "ma", "mi", "ju", "vi", "sá", "do"]) {
    const h = document.createElement("span");
    h.className = "dow";
    h.textContent = d;
    grid.append(h);
  }
  const lead = (shown.getDay() + 6) % 7;  // weeks start on Monday
  for (let i = 0; i < lead; i++) grid.append(document.createElement("span"));
  const last = new Date(shown.getFullYear(), shown.getMonth() + 1, 0).getDate();
  for (let n = 1; n <= last; n++) {
    const day = new Date(shown.getFullYear(), shown.getMonth(), n);
    const b = document.createElement("button");
    b.type = "button";
    b.className = "calendar-day";
    b.textContent = String(n);
    b.dataset.date = iso(day);
    b.setAttribute("aria-label", longDate(day));
    b.disabled = day < today;
    const t = day.getTime();
    if ((start && t === start.getTime()) || (end && t === end.getTime())) b.classList.add("chosen");
    else if (start && end && t > start.getTime() && t < end.getTime()) b.classList.add("in-range");
    b.addEventListener("click", () => choose(day));
    grid.append(b);
  }
  $("mes-anterior").disabled = shown <= new Date(today.getFullYear(), today.getMonth(), 1);
  $("calendario-ayuda").textContent = start && !end ? "Elige el día de vuelta." : "Elige el día de ida.";
}

function choose(day) {
  if (!start || end || day < start) {
    start = day;
    end = null;
    fechas.value = `${shortDate(day)} – …`;
    drawMonth();
    return;
  }
  end = day;
  fechas.value = `${shortDate(start)} – ${shortDate(end)}`;
  $("error").textContent = "";
  closeCalendar();
}

function openCalendar() {
  if (!calendario.hidden) return;
  hideSuggestions();
  drawMonth();
  calendario.hidden = false;
  fechas.setAttribute("aria-expanded", "true");
}

function closeCalendar() {
  calendario.hidden = true;
  fechas.setAttribute("aria-expanded", "false");
}

fechas.addEventListener("click", openCalendar);
fechas.addEventListener("keydown", (e) => {
  if (e.key === "Enter" || e.key === " " || e.key === "ArrowDown") { openCalendar(); e.preventDefault(); }
  if (e.key === "Escape") closeCalendar();
});
$("mes-anterior").addEventListener("click", () => { shown = new Date(shown.getFullYear(), shown.getMonth() - 1, 1); drawMonth(); });
$("mes-siguiente").addEventListener("click", () => { shown = new Date(shown.getFullYear(), shown.getMonth() + 1, 1); drawMonth(); });
document.addEventListener("mousedown", (e) => {
  if (!calendario.hidden && !calendario.contains(e.target) && e.target !== fechas) closeCalendar();
});

// ---- Search -------------------------------------------------------------------------------
const HOTELS = ["Hotel Mirador", "Apartamentos Centro", "Casa del Patio"];

$("buscador").addEventListener("submit", (e) => {
  e.preventDefault();
  const where = destino.value.trim();
  if (!where) return void ($("error").textContent = "Indica un destino.");
  if (!start || !end) return void ($("error").textContent = "Elige las fechas de ida y vuelta.");
  $("error").textContent = "";
  const nights = Math.round((end - start) / 86400000) || 1;
  const people = Number($("viajeros").value);
  $("resultados-titulo").textContent =
    `${where}: ${nights} ${nights === 1 ? "noche" : "noches"}, ${people} ${people === 1 ? "viajero" : "viajeros"}`;
  const offers = $("ofertas-encontradas");
  offers.replaceChildren();
  HOTELS.forEach((hotel, i) => {
    const card = document.createElement("div");
    card.className = "offer";
    const name = document.createElement("strong");
    name.textContent = `${hotel} · ${where}`;
    const price = document.createElement("div");
    price.className = "price";
    price.textContent = `${(nights * people * (48 + 17 * i)).toLocaleString("es-ES")} €`;
    const note = document.createElement("div");
    note.textContent = "Vuelo + hotel, desayuno incluido";
    card.append(name, price, note);
    offers.append(card);
  });
  $("resultados").hidden = false;
});
