// Pop-up menus are <details> elements; a choice, a click elsewhere or Escape closes them,
// so a menu never stays open over the view after it has done its work.
export function closeMenusOnChoice(doc: Document) {
  const closeAll = (except?: Element | null) => {
    for (const menu of Array.from(doc.querySelectorAll('details.menu[open]'))) {
      if (menu !== except) menu.removeAttribute('open');
    }
  };
  doc.addEventListener('click', (e) => {
    const target = e.target instanceof Element ? e.target : null;
    const menu = target?.closest('details.menu') ?? null;
    // Inside a menu: a button in its items is a choice; its summary toggles it alone.
    if (menu && target?.closest('.menu-items button')) closeAll();
    else closeAll(menu);
  });
  doc.addEventListener('keydown', (e) => { if (e.key === 'Escape') closeAll(); });
}
