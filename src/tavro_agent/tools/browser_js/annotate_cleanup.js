document.querySelectorAll('.__radaduv_mark__').forEach(n => n.remove());
